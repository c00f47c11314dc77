/*
 * Lays out each driver as a plain struct of pointer-sized words whose position is the contract:
 * implementations fill the tables by order, and the static asserts stop the build when a size or a
 * pinned slot moves. GingaInitInfo holds one of each table by value, with the graphic driver at
 * the start, so the record carries its own copies rather than links to the static tables. The
 * canvas and event tables also exist as library-wide copies behind setters. A new table therefore
 * has to be set in each place that uses it.
 */
#pragma once
// The graphic, canvas and event driver tables through which the player draws, plays and talks to
// the network, and the init record that carries them with the OS table. The porting layer fills
// the static tables with functions over the Java bridge; components call a slot only when it is
// not null. Handles (surfaces, audio players, HTML browsers) are opaque to the player.
#include <stddef.h>
#include <stdint.h>

#include "Porting/GingaOSDriver.h"

// The NCL core draws through this table.

struct _QZColor {
    // The order matters to positional initialisers: {0, 0, 0, 255} is opaque black because alpha
    // comes last.
    uint8_t red, green, blue, alpha;
};

// Each text is null or a descriptor parameter value of the media.
struct _QZGingaTextParam {
    // The porting layer copies these eight pointers in this order into an array for Java, so a new
    // or moved field needs the same change in GD_DrawText.
    const char* xAlign;
    const char* background;
    const char* fontColor;
    const char* fontFamily;
    const char* fontStyle;
    const char* fontSize;
    const char* fontVariant;
    const char* fontWeight;
};

// The number after each slot is its index in words. Its byte offset is the index times the pointer
// size: slot 32 lies at 128 with 4-byte pointers and at 256 with 8-byte ones. Functions and data
// slots are mixed, so a loop over the table cannot treat every word as a function.
struct GingaGraphicDriver {
    void (*GD_DrawLine)(int x1, int y1, int x2, int y2, int width, _QZColor* color, int word, void* driver);  // 0
    void (*GD_DrawCircle)(int x, int y, int w, int h, uint8_t fill, _QZColor* color, int word, void* driver); // 1
    // A null colour is allowed; the porting layer then draws in black.
    void (*GD_DrawRect)(int x, int y, int width, int height, int lineWidth, uint8_t fill, _QZColor* color,
                        int zIndex, void* driver);                                                         // 2
    void (*GD_ClearRect)(int x, int y, int width, int height, void* driver);                               // 3
    // The param may be null. The porting layer takes its styling from the param and not from the
    // font and colour arguments.
    void (*GD_DrawText)(int x, int y, int width, int height, const char* text, void* font, _QZColor* fontColor,
                        _QZColor* background, int zIndex, _QZGingaTextParam* param, void* driver);          // 4
    // In the three image slots zIndex comes before option. Both are int, so the compiler will not
    // notice a swap.
    void (*GD_DrawImage_Gif)(void* buffer, const char* path, int x, int y, int width, int height, int zIndex,
                             int option, void* driver);                                                    // 5
    void (*GD_DrawImage_Jpeg)(void* buffer, const char* path, int x, int y, int width, int height, int zIndex,
                              int option, void* driver);                                                   // 6
    // Has two byte arguments before zIndex that the GIF and JPEG slots lack, so the three pointers
    // are not interchangeable.
    void (*GD_DrawImage_Png)(void* buffer, const char* path, int x, int y, int width, int height, uint8_t first,
                             uint8_t last, int zIndex, int option, void* driver);                          // 7
    void (*GD_BitBltFromBuffer)(void* buffer, int width, int height, int format, void* positions, int option,
                                void* driver);                                                             // 8
    void (*GD_ValidateScreen)(void* driver);                                                               // 9
    // May return null, as the porting layer does for each path; test the handle rather than the
    // slot to learn whether there is a player.
    void* (*GD_CreateMoviePlayer)(const char* path, void* driver);                                         // 10
    void (*GD_PlayMoviePlayer)(void* handle, int x, int y, int width, int height);                         // 11
    void (*GD_PauseMoviePlayer)(void* handle);                                                             // 12
    void (*GD_ResumeMoviePlayer)(void* handle);                                                            // 13
    void (*GD_StopMoviePlayer)(void* handle);                                                              // 14
    void (*GD_DestroyMoviePlayer)(void* handle);                                                           // 15
    void (*GD_RegisterMoviePlayerCallback)(void* handle, void* callback);                                  // 16
    void (*GD_ChangeMoviePlayerPosition)(void* handle, int x, int y, int width, int height);               // 17
    // The handle returned here is what slots 19 to 23 expect. It comes from the driver and goes
    // back through GD_DestroyAudioPlayer; the player must not free it itself.
    void* (*GD_CreateAudioPlayer)(const char* path, void* driver);                                         // 18
    void (*GD_PlayAudioPlayer)(void* handle);                                                              // 19
    void (*GD_PauseAudioPlayer)(void* handle);                                                             // 20
    void (*GD_ResumeAudioPlayer)(void* handle);                                                            // 21
    void (*GD_StopAudioPlayer)(void* handle);                                                              // 22
    void (*GD_DestroyAudioPlayer)(void* handle);                                                           // 23
    // Works like the audio slots: create gives the handle, slots 25 to 28 take it, and the last of
    // them destroys the browser.
    void* (*GD_CreateHtmlBrowser)(const char* path, void* driver);                                         // 24
    void (*GD_PlayHtmlBrowser)(void* handle, int x, int y, int width, int height);                         // 25
    void (*GD_ChangeHtmlBrowserPosition)(void* handle, int x, int y, int width, int height);               // 26
    void (*GD_StopHtmlBrowser)(void* handle);                                                              // 27
    void (*GD_DestroyHtmlBrowser)(void* handle);                                                           // 28
    void (*GD_StartDrawing)(void* driver);                                                                 // 29
    void (*GD_EndDrawing)(void* driver);                                                                   // 30
    // Data in the middle of the functions. It is an intptr_t so that it fills exactly one word on
    // 32-bit and 64-bit builds.
    intptr_t driverHandle;                                                                                 // 31
    void (*GD_PlayMpegTsVideo)(int x, int y, int width, int height);                                       // 32
    void* reserved33;                                                                                      // 33
    // These three are whole words too. As plain int on a 64-bit build they would take 12 bytes
    // after offset 272, and the struct would end at 288 instead of 296 bytes, which the size
    // assert would catch.
    intptr_t screenOrientation;  // 34: 0 not defined, 1 portrait, 2 landscape
    intptr_t screenWidth;        // 35
    intptr_t screenHeight;       // 36
};

// One word per slot: the porting layer fills the table the core calls.
static_assert(sizeof(GingaGraphicDriver) == 37 * sizeof(void*), "graphic driver table has 37 slots");
// The size alone cannot show that two slots changed places: swapping 31 and 32 still gives 37
// words. The offsets pin the data slots and the one function that stands between them.
static_assert(offsetof(GingaGraphicDriver, driverHandle) == 31 * sizeof(void*), "slot 31 is the driver handle");
static_assert(offsetof(GingaGraphicDriver, GD_PlayMpegTsVideo) == 32 * sizeof(void*), "slot 32 plays the video");
static_assert(offsetof(GingaGraphicDriver, screenOrientation) == 34 * sizeof(void*), "slot 34 is the orientation");
static_assert(offsetof(GingaGraphicDriver, screenHeight) == 36 * sizeof(void*), "slot 36 is the screen height");

// The values are written out, while GD_BitBltFromBuffer takes its format and option as plain int,
// so the compiler does not check that the two arguments are in the right order.
enum _QZImageFormat { QZ_IMAGE_FORMAT_RGB565 = 0, QZ_IMAGE_FORMAT_ARGB8888 = 1 };
enum _QZBitBltOption { QZ_BITBLT_COPY = 0, QZ_BITBLT_ALPHA = 1 };

// Here the data word comes first, so slot 1 is the first function, unlike the graphic table with
// its data near the end. Surfaces are passed as untyped pointers, so the compiler cannot tell a
// surface from any other handle.
struct GingaCanvasDriver {
    intptr_t driverHandle;                                                                                      // 0
    // Null means that no surface was made. The width and height are results, and the caller should
    // use them only when a surface comes back.
    void* (*CanvasPG_CreateSurfaceByPath)(const char* path, int* width, int* height);                    // 1
    void* (*CanvasPG_CreateSurfaceBySize)(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
                                          int a8);                                                       // 2
    int (*CanvasPG_SetBackground)(void* surface, int r, int g, int b, int a);                            // 3
    int (*CanvasPG_SetClip)(void* surface, int x, int y, int width, int height);                         // 4
    int (*CanvasPG_DrawLine)(void* surface, int x1, int y1, int x2, int y2);                             // 5
    int (*CanvasPG_DrawRect)(void* surface, int mode, int x, int y, int width, int height);              // 6
    int (*CanvasPG_DrawRoundRect)(void* surface, int mode, int x, int y, int width, int height, int arcWidth,
                                  int arcHeight);                                                        // 7
    int (*CanvasPG_DrawText)(void* surface, int x, int y, const char* text);                             // 8
    int (*CanvasPG_Flush)(void* surface, uint32_t word);                                                 // 9
    int (*CanvasPG_Clear)(void* surface, int x, int y, int width, int height, uint32_t word);            // 10
    // The destination comes before the source, here and in CanvasPG_Compose. Both are untyped
    // pointers, so turning them round compiles and draws the wrong way.
    int (*CanvasPG_Compose_Crop)(void* destination, void* source, int a0, int a1, int a2, int a3, int a4,
                                 int a5);                                                                // 11
    int (*CanvasPG_Compose)(void* destination, void* source, int x, int y);                              // 12
    int (*CanvasPG_measureText)(void* surface, const char* text, int* width, int* height);               // 13
    int (*CanvasPG_freeSurface)(void* surface);                                                          // 14
    int (*CanvasPG_setOpacity)(void* surface, int opacity);                                              // 15
    int (*CanvasPG_setColor)(void* surface, int r, int g, int b, int a);                                 // 16
    int (*CanvasPG_setFont)(void* surface, const char* face, int size, const char* style);               // 17
    // The factors are double while the other canvas slots take whole numbers. On some platforms a
    // double is passed differently from an int, so an implementation must match this signature
    // exactly.
    int (*CanvasPG_setScale)(void* surface, double horizontal, double vertical);                         // 18
    int (*CanvasPG_setFlip)(void* surface, int horizontal, int vertical);                                // 19
    int (*CanvasPG_setRotation)(void* surface, int degrees);                                             // 20
    // Null in the porting layer's table. It keeps the following slots at 22 to 25, so it cannot be
    // removed without moving them.
    void* reserved21;                                                                                    // 21
    void (*CanvasPG_changeCanvasPosition)(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);  // 22
    void* (*CanvasPG_setDrawedCanvas)(void* canvas);                                                     // 23
    void (*CanvasPG_setMediaPosition)(void* surface, int x, int y);                                      // 24
    // Takes no surface and concerns them all, so no surface handle should be used after it.
    void (*CanvasPG_freeAllSurface)(void);                                                               // 25
};

// Texts valid only during the call that receives them.
struct tcpEvent {
    // Each operation reads only some fields. Connect uses type, host, port and timeout; send uses
    // type, connection, value and timeout; disconnect uses type and connection. The driver
    // functions do not read error. Port and timeout are texts as well, so a port is passed as "80"
    // and not as a number.
    const char* type;
    const char* host;
    const char* port;
    const char* connection;
    const char* value;
    const char* error;
    const char* timeout;
};

// Six words: the task fills the entry and name, the driver fills the end callback.
struct _GingaTaskInitInfo {
    // The porting layer starts the entry with a null argument, so the task has to find its state
    // by another way.
    void* (*entry)(void* argument);
    const char* name;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    // Set before the thread starts and null again if the start fails. The record has to stay alive
    // until the task has read it, which can be long after eventPG_taskCreate has returned.
    void (*endCallback)(void);
};

// Holds functions only, so the static table can be const. The results follow no common rule: in
// the porting layer a kill answers 1, a connect 0 or 99, and the mutex calls a pthread error code.
// Check each slot on its own terms.
struct GingaEventDriver {
    // Returns null on failure. The handle belongs to the driver and lasts only until the next
    // create or kill.
    void* (*eventPG_taskCreate)(_GingaTaskInitInfo* task);                    // 0
    int (*eventPG_taskRun)(void* task);                                       // 1
    int (*eventPG_taskPause)(void* task);                                     // 2
    int (*eventPG_taskKill)(void* task);                                      // 3
    void* (*eventPG_mutexCreate)(void);                                       // 4
    int (*eventPG_mutexLock)(void* mutex);                                    // 5
    int (*eventPG_mutexUnlock)(void* mutex);                                  // 6
    int (*eventPG_mutexDestroy)(void* mutex);                                 // 7
    int (*eventPG_tcpConnect)(const tcpEvent* event);                         // 8
    int (*eventPG_tcpSend)(const tcpEvent* event);                            // 9
    int (*eventPG_tcpDisconnect)(const tcpEvent* event);                      // 10
    int (*eventPG_smsSend)(const char* destination, const char* text);        // 11
    int (*eventPG_luaPlayerTerminated_NotifyToUI)(void);                      // 12
};

// The player keeps a pointer to the whole record; its first part is the graphic driver.
static_assert(sizeof(GingaCanvasDriver) == 26 * sizeof(void*), "canvas driver table has 26 slots");
// With 4-byte pointers this is 52 bytes, with 8-byte pointers 104.
static_assert(sizeof(GingaEventDriver) == 13 * sizeof(void*), "event driver table has 13 slots");
static_assert(sizeof(_GingaTaskInitInfo) == 6 * sizeof(void*), "task record has six words");

// The graphic driver has to stay first, so that a pointer to the record is also a pointer to its
// graphic table. The members are whole tables, not pointers, so filling the record copies them and
// later changes to the sources do not reach it.
struct GingaInitInfo {
    GingaGraphicDriver graphic;
    GingaOSDriver os;
    GingaCanvasDriver canvas;
    GingaEventDriver event;
};

// The porting layer's static tables (data slots 0 until the glue layer writes them).
extern GingaGraphicDriver g_GraphicDriver;
// Not const, because its first slot is data that is written at run time; the event table has no
// such slot and is const.
extern GingaCanvasDriver g_CanvasDriver;
extern const GingaEventDriver g_EventDriver;

// Library-wide copies used by the NCLua player and its modules.
extern GingaCanvasDriver g_gingaCanvasDriver;
// Separate from the event table inside a GingaInitInfo: changing one leaves the other as it was.
extern GingaEventDriver g_gingaEventDriver;
// Both setters copy the table and ignore null, so a table once set cannot be cleared by passing
// null.
void TansyBase_GingaSetCanvasDriver(const GingaCanvasDriver* table);
// Points at the library-wide copy itself, so it stays valid across later calls of the setter and
// then shows the new slots.
GingaCanvasDriver* TansyBase_GingaGetCanvasDriver(void);
void TansyBase_GingaSetEventDriver(const GingaEventDriver* table);

// Beside the tables; no component calls them.
int CanvasPG_getBitmapSize(const char* path, int* width, int* height);
int CanvasPG_setRect(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
void* CanvasPG_getTouchPosition(void* first, ...);

// The graphic driver of a player's init record (null without one).
static inline GingaGraphicDriver* GingaInitInfo_Graphic(void* initInfo) {
    // The cast is unchecked: the pointer must really be a GingaInitInfo. The result points into
    // that record, so it is valid only as long as the record is.
    return initInfo ? &((GingaInitInfo*)initInfo)->graphic : nullptr;
}
