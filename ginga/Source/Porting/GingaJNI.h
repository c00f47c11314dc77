#pragma once
// Native side of the bridge to the Java hook object: the VM, the hook object and its class, one
// wrapper per hook method. Any thread may call a wrapper; it is attached to the VM on demand.
#include <jni.h>

extern JavaVM* jvm;
extern jobject hookObj;
extern jclass cls;

void load_jni(JNIEnv* env, jobject thiz);
void unload_jni(JNIEnv* env);
void detachCurrentThread(void);
// One Java character per byte (0-255); null for a null text or when the string cannot be made.
jstring CharArray2JavaString(JNIEnv* env, const char* text, int length);

int jni_getBitmapSize(const char* path, int* width, int* height);
void* jni_CreateSurfaceByPath(const char* path);
void* jni_CreateSurfaceBySize(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8);
int jni_SetBackground(void* surface, int r, int g, int b, int a);
int jni_SetClip(void* surface, int x, int y, int width, int height);
int jni_DrawLine(void* surface, int x1, int y1, int x2, int y2);
int jni_DrawRect(void* surface, int mode, int x, int y, int width, int height);
int jni_DrawText(void* surface, int x, int y, const char* text);
void jni_Flush(void* surface);
int jni_Clear(void* surface, int x, int y, int width, int height);
int jni_Compose_Crop(void* destination, void* source, int a0, int a1, int a2, int a3, int a4, int a5);
int jni_Compose(void* destination, void* source, int x, int y);
int jni_measureText(void* surface, const char* text, int* width, int* height);
int jni_freeSurface(void* surface);
int jni_setOpacity(void* surface, int opacity);
int jni_setColor(void* surface, int r, int g, int b, int a);
int jni_setFont(void* surface, const char* face, int size, const char* style);
int jni_setScale(void* surface, double horizontal, double vertical);
int jni_setFlip(void* surface, int horizontal, int vertical);
int jni_setRotation(void* surface, int degrees);
void jni_setRatioCallback(double a, double b);
void jni_nclTerminateCallback(int value);
void jni_recommendOrientationCallback(int orientation);
int jni_tcpConnect(const char* type, const char* host, const char* port, const char* timeout);
int jni_tcpData(const char* type, const char* connection, const char* value, const char* timeout);
int jni_tcpDisconnect(const char* type, const char* connection);
int jni_setVideoRegion(int x, int y, int width, int height);
int jni_setRect(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
void jni_changeCanvasPosition(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
void jni_freeAllSurface(void);
void jni_setMediaPosition(void* surface, int x, int y);
void jni_sendSMS(const char* destination, const char* text);
void jni_drawRectForNCL(int x, int y, int width, int height, int lineWidth, int fill, int alpha, int red,
                        int green, int blue, int zIndex);
// texts: the eight text parameters in their order (each may be null).
void jni_drawTextForNCL(int x, int y, int width, int height, const char* text, const char* const texts[8],
                        int zIndex);
void jni_drawImagePNG(const char* path, int x, int y, int width, int height, int option, int zIndex);
void jni_drawImageGIF(const char* path, int x, int y, int width, int height, int option, int zIndex);
void jni_drawImageJPEG(const char* path, int x, int y, int width, int height, int option, int zIndex);
void* jni_createAudioPlayer(const char* path);
void jni_playAudioPlayer(void* handle);
void jni_pauseAudioPlayer(void* handle);
void jni_resumeAudioPlayer(void* handle);
void jni_stopAudioPlayer(void* handle);
// Also deletes the handle's global reference.
void jni_destroyAudioPlayer(void* handle);
void* jni_CreateHtmlBrowser(const char* path);
void jni_PlayHtmlBrowser(void* handle, int x, int y, int width, int height);
void jni_ChangeHtmlBrowser(void* handle, int x, int y, int width, int height);
void jni_StopHtmlBrowser(void* handle);
// Also deletes the handle's global reference.
void jni_DestroyHtmlBrowser(void* handle);
void jni_StartDrawing(void);
void jni_EndDrawing(void);
