/*
 * Queues calls for the receiver under a lock, so none can be posted after cutOff() returns.
 */
#include "pipeline/callgate.h"

void CallGate::post(std::function<void()> call)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (receiver)
        QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
}

void CallGate::cutOff()
{
    const std::lock_guard<std::mutex> lock(mutex);
    receiver = nullptr;
}
