/*
 * Carries executor work through Qt's event queue: postToReceiver wraps it in a WorkEvent, and the
 * receiver's event() runs it on the thread the receiver lives in.
 */
#include "QtExecutor.h"

#include <QCoreApplication>

namespace vellisto {

namespace {

    const QEvent::Type workEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

    class WorkEvent final : public QEvent {
    public:
        explicit WorkEvent(std::unique_ptr<QtExecutor::WorkBase> work) : QEvent(workEventType), work_(std::move(work))
        {
        }
        void run() { work_->run(); }

    private:
        std::unique_ptr<QtExecutor::WorkBase> work_;
    };

} // namespace

void QtExecutor::postToReceiver(std::unique_ptr<WorkBase> work) const
{
    // postEvent is thread-safe and takes ownership of the event.
    QCoreApplication::postEvent(receiver_, new WorkEvent(std::move(work)));
}

bool QtExecutorReceiver::event(QEvent* event)
{
    if (event->type() != workEventType)
        return QObject::event(event);
    // Within this code the registered type is given only to WorkEvent, so the cast holds.
    static_cast<WorkEvent*>(event)->run();
    return true;
}

} // namespace vellisto
