#pragma once
// The graphic driver table: everything the NCL core draws or plays goes through these slots,
// which the porting layer implements on top of the host. Slots 31 and 34-36 are data words;
// the core calls a slot only when it is set. The porting layer declares the same table.
#include <stdint.h>

#ifndef GINGA_GRAPHIC_DRIVER_DEFINED
#define GINGA_GRAPHIC_DRIVER_DEFINED

struct _QZColor {
    uint8_t red, green, blue, alpha;
};

// Each text is null or a descriptor parameter value of the media.
struct _QZGingaTextParam {
    const char* xAlign;
    const char* background;
    const char* fontColor;
    const char* fontFamily;
    const char* fontStyle;
    const char* fontSize;
    const char* fontVariant;
    const char* fontWeight;
};

struct GingaGraphicDriver {
    void (*GD_DrawLine)(int x1, int y1, int x2, int y2, int width, _QZColor* color, int word, void* driver);  // 0
    void (*GD_DrawCircle)(int x, int y, int w, int h, uint8_t fill, _QZColor* color, int word, void* driver); // 1
    void (*GD_DrawRect)(int x, int y, int width, int height, int lineWidth, uint8_t fill, _QZColor* color,
                        int zIndex, void* driver);                                                         // 2
    void (*GD_ClearRect)(int x, int y, int width, int height, void* driver);                               // 3
    void (*GD_DrawText)(int x, int y, int width, int height, const char* text, void* font, _QZColor* fontColor,
                        _QZColor* background, int zIndex, _QZGingaTextParam* param, void* driver);          // 4
    void (*GD_DrawImage_Gif)(void* buffer, const char* path, int x, int y, int width, int height, int zIndex,
                             int option, void* driver);                                                    // 5
    void (*GD_DrawImage_Jpeg)(void* buffer, const char* path, int x, int y, int width, int height, int zIndex,
                              int option, void* driver);                                                   // 6
    void (*GD_DrawImage_Png)(void* buffer, const char* path, int x, int y, int width, int height, uint8_t first,
                             uint8_t last, int zIndex, int option, void* driver);                          // 7
    void (*GD_BitBltFromBuffer)(void* buffer, int width, int height, int format, void* positions, int option,
                                void* driver);                                                             // 8
    void (*GD_ValidateScreen)(void* driver);                                                               // 9
    void* (*GD_CreateMoviePlayer)(const char* path, void* driver);                                         // 10
    void (*GD_PlayMoviePlayer)(void* handle, int x, int y, int width, int height);                         // 11
    void (*GD_PauseMoviePlayer)(void* handle);                                                             // 12
    void (*GD_ResumeMoviePlayer)(void* handle);                                                            // 13
    void (*GD_StopMoviePlayer)(void* handle);                                                              // 14
    void (*GD_DestroyMoviePlayer)(void* handle);                                                           // 15
    void (*GD_RegisterMoviePlayerCallback)(void* handle, void* callback);                                  // 16
    void (*GD_ChangeMoviePlayerPosition)(void* handle, int x, int y, int width, int height);               // 17
    void* (*GD_CreateAudioPlayer)(const char* path, void* driver);                                         // 18
    void (*GD_PlayAudioPlayer)(void* handle);                                                              // 19
    void (*GD_PauseAudioPlayer)(void* handle);                                                             // 20
    void (*GD_ResumeAudioPlayer)(void* handle);                                                            // 21
    void (*GD_StopAudioPlayer)(void* handle);                                                              // 22
    void (*GD_DestroyAudioPlayer)(void* handle);                                                           // 23
    void* (*GD_CreateHtmlBrowser)(const char* path, void* driver);                                         // 24
    void (*GD_PlayHtmlBrowser)(void* handle, int x, int y, int width, int height);                         // 25
    void (*GD_ChangeHtmlBrowserPosition)(void* handle, int x, int y, int width, int height);               // 26
    void (*GD_StopHtmlBrowser)(void* handle);                                                              // 27
    void (*GD_DestroyHtmlBrowser)(void* handle);                                                           // 28
    void (*GD_StartDrawing)(void* driver);                                                                 // 29
    void (*GD_EndDrawing)(void* driver);                                                                   // 30
    intptr_t driverHandle;                                                                                 // 31
    void (*GD_PlayMpegTsVideo)(int x, int y, int width, int height);                                       // 32
    void* reserved33;                                                                                      // 33
    intptr_t screenOrientation;  // 34: 0 not defined, 1 portrait, 2 landscape
    intptr_t screenWidth;        // 35
    intptr_t screenHeight;       // 36
};

#endif
