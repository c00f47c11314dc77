// Stand-in for the engine's transcoder: exported only under its C++ name, it answers each blob
// with three callbacks (the words of the blob in two blocks, then an empty block).
__attribute__((visibility("default"))) void transcodeCaption(const unsigned char* data, int length,
                                                              void (*callback)(int*, int, int, int)) {
    int words[8];
    int n = 0;
    for (int i = 0; i < length && n < 8; i++) words[n++] = data[i] * 256 + i;
    int first = n / 2;
    callback(words, first, 3, 1);
    callback(words + first, n - first, 3, 2);
    words[0] = -1;  // the buffer is reused after each callback
    callback(words, 0, 4, 0);
}
