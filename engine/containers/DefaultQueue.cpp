/*
 * Builds a FIFO queue on a list that never disposes of items itself, so the queue alone decides
 * what becomes of them. Creation sets up that list and fills the function slots callers go
 * through; items then enter at the list's tail and leave from its front. Functions that take a
 * queue answer a null one with 0 or nullptr.
 */
#include "containers/DefaultQueue.h"

#include "os/OSDriver.h"

void DefaultQueue_NeverRemoveItem(void* item) {}

DefaultQueue* DefaultQueue_CreateQueue(ItemRemover itemRemover) {
    OSDriver* os = TansyBase_GetOSDriver();
    DefaultQueue* queue = (DefaultQueue*)os->Malloc(sizeof(DefaultQueue));
    if (!queue) return nullptr;
    os->Memset(queue, 0, sizeof(DefaultQueue));
    // The no-op remover is essential: a null one would make the list free the very item that
    // DeQueue is about to return.
    queue->list = LinearList_CreateList(DefaultQueue_NeverRemoveItem);
    if (!queue->list) {
        os->Free(queue);
        return nullptr;
    }
    queue->EnQueue = DefaultQueue_EnQueue;
    queue->DeQueue = DefaultQueue_DeQueue;
    queue->ReadQueue = DefaultQueue_ReadQueue;
    queue->TerminateQueue = DefaultQueue_TerminateQueue;
    queue->itemRemover = itemRemover;
    queue->Size = DefaultQueue_Size;
    return queue;
}

int DefaultQueue_EnQueue(DefaultQueue* queue, uint32_t ignored, void* item) {
    if (!queue || !item) return 0;
    return LinearList_Add(queue->list, item);
}

void* DefaultQueue_DeQueue(DefaultQueue* queue) {
    if (!queue) return nullptr;
    void* item = LinearList_GetFirst(queue->list);
    if (item) LinearList_RemoveFirst(queue->list);  // the list's remover leaves the item alone
    return item;
}

void* DefaultQueue_ReadQueue(DefaultQueue* queue) { return queue ? LinearList_GetFirst(queue->list) : nullptr; }

uint32_t DefaultQueue_Size(DefaultQueue* queue) { return queue ? LinearList_GetSize(queue->list) : 0; }

int DefaultQueue_TerminateQueue(DefaultQueue* queue) {
    if (!queue) return 0;
    OSDriver* os = TansyBase_GetOSDriver();
    void* item;
    // Draining first leaves the list with no items, so LinearList_Terminate has only its own nodes
    // to free.
    while ((item = DefaultQueue_DeQueue(queue)) != nullptr) {
        if (queue->itemRemover) queue->itemRemover(item);
        else os->Free(item);
    }
    LinearList_Terminate(queue->list);
    os->Free(queue);
    return 1;
}
