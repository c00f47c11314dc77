#pragma once
// FIFO queue over a LinearList. DeQueue hands the item to the caller undisposed; only
// TerminateQueue disposes of what is left (itemRemover, else the OS Free slot).
#include <stdint.h>

#include "containers/LinearList.h"

typedef struct DefaultQueue DefaultQueue;

struct DefaultQueue {
    int (*EnQueue)(DefaultQueue* queue, uint32_t ignored, void* item);
    void* (*DeQueue)(DefaultQueue* queue);
    void* (*ReadQueue)(DefaultQueue* queue);
    int (*TerminateQueue)(DefaultQueue* queue);
    ItemRemover itemRemover;
    uint32_t (*Size)(DefaultQueue* queue);
    LinearList* list;
};

DefaultQueue* DefaultQueue_CreateQueue(ItemRemover itemRemover);
// A null item is refused: DeQueue could not tell it from an empty queue.
int DefaultQueue_EnQueue(DefaultQueue* queue, uint32_t ignored, void* item);
void* DefaultQueue_DeQueue(DefaultQueue* queue);
void* DefaultQueue_ReadQueue(DefaultQueue* queue);
int DefaultQueue_TerminateQueue(DefaultQueue* queue);
uint32_t DefaultQueue_Size(DefaultQueue* queue);
void DefaultQueue_NeverRemoveItem(void* item);
