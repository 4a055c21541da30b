#pragma once

#include <QObject>

#include <functional>
#include <mutex>

// Hands calls from a pipeline's own threads to an object on its thread, in the order they come,
// until cut off. The callbacks share it and may outlive the object: once cut off, nothing more
// reaches it, and what was queued before is dropped with the object if it goes.
class CallGate
{
public:
    explicit CallGate(QObject *receiver)
        : receiver(receiver)
    {
    }

    void post(std::function<void()> call);
    void cutOff();

private:
    std::mutex mutex;
    QObject *receiver;
};
