/*
 * Describes Qt Quick progress bars and busy indicators to screen readers. Once installed,
 * progressFactory is asked by Qt for an item's interface and makes an AccessibleProgress for the
 * two classes it knows. That object reads name, value and position from the live item on request,
 * while a ValueRelay pushes value changes the other way. Whether the item is determinate is
 * settled at creation and decides if a value is offered at all.
 */
#include "AccessibleProgress.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QAccessibleValueInterface>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>

namespace vellisto {

namespace {

    // Tells screen readers that a progress bar's value moved.
    class ValueRelay : public QObject {
        Q_OBJECT
    public:
        explicit ValueRelay(QQuickItem* item) : QObject(item), item_(item)
        {
            // The string form of connect finds the signal by name at run time; QQuickItem, the
            // only type known here, does not declare valueChanged.
            connect(item, SIGNAL(valueChanged()), this, SLOT(announce()));
        }

    public slots:
        void announce()
        {
            // Building and sending the event is pointless while no assistive client is active.
            if (!QAccessible::isActive())
                return;
            QAccessibleValueChangeEvent event(item_, item_->property("value"));
            QAccessible::updateAccessibility(&event);
        }

    private:
        // A plain pointer is enough, since the relay is the item's child and is deleted with it.
        QQuickItem* item_;
    };

    class AccessibleProgress final : public QAccessibleObject, public QAccessibleValueInterface {
    public:
        AccessibleProgress(QQuickItem* item, bool determinate)
            : QAccessibleObject(item)
            , item_(item)
            , determinate_(determinate)
        {
            // The relay belongs to the item; Qt keeps one interface per item for its lifetime.
            if (determinate_)
                new ValueRelay(item);
        }

        QWindow* window() const override { return item_ ? item_->window() : nullptr; }

        // The nearest node above this one in the tree the window gives: found from the window down,
        // since the items in between (layouts, loaders) are not in the tree.
        QAccessibleInterface* parent() const override
        {
            auto* quickWindow = item_ ? item_->window() : nullptr;
            if (quickWindow == nullptr)
                return nullptr;
            // The search starts at the window's interface and goes depth first. It yields the node
            // whose direct child stands for this item, or null when there is none.
            auto* root = QAccessible::queryAccessibleInterface(quickWindow);
            // A std::function, so that the lambda can call itself by name.
            std::function<QAccessibleInterface*(QAccessibleInterface*, int)> search
                = [&](QAccessibleInterface* node, int depth) -> QAccessibleInterface* {
                // The depth limit bounds the recursion; an item deeper than that is reported
                // without a parent.
                if (node == nullptr || depth > 32)
                    return nullptr;
                for (int i = 0; i < node->childCount(); ++i) {
                    auto* child = node->child(i);
                    if (child == nullptr)
                        continue;
                    // Nodes are compared by the object they stand for, not by interface address.
                    if (child->object() == item_.data())
                        return node;
                    if (auto* found = search(child, depth + 1))
                        return found;
                }
                return nullptr;
            };
            return search(root, 0);
        }
        QAccessibleInterface* child(int) const override { return nullptr; }
        int childCount() const override { return 0; }
        int indexOfChild(const QAccessibleInterface*) const override { return -1; }

        QString text(QAccessible::Text kind) const override
        {
            if (!item_)
                return {};
            switch (kind) {
            case QAccessible::Name:
                return attached(QByteArrayLiteral("name")).toString();
            case QAccessible::Description:
                return attached(QByteArrayLiteral("description")).toString();
            case QAccessible::Value:
                // The raw value in the item's own range, not a percentage: 0.5 on a bar from 0 to
                // 1 reads "0.5".
                return determinate_ ? QString::number(item_->property("value").toDouble()) : QString();
            default:
                return {};
            }
        }
        QAccessible::Role role() const override { return QAccessible::ProgressBar; }
        // An item already destroyed counts as invisible, and an indeterminate one as busy.
        QAccessible::State state() const override
        {
            QAccessible::State state;
            state.invisible = !item_ || !item_->isVisible();
            state.busy = !determinate_;
            return state;
        }
        QRect rect() const override
        {
            if (!item_ || item_->window() == nullptr)
                return {};
            // Screen readers expect screen coordinates, so the item's rectangle goes to the scene
            // first and its corner then to the screen.
            const auto scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height())).toRect();
            return QRect(item_->window()->mapToGlobal(scene.topLeft()), scene.size());
        }
        void* interface_cast(QAccessible::InterfaceType kind) override
        {
            // An indeterminate item does not offer the value interface, so clients find no number
            // that would mean nothing.
            if (kind == QAccessible::ValueInterface && determinate_)
                return static_cast<QAccessibleValueInterface*>(this);
            return QAccessibleObject::interface_cast(kind);
        }

        QVariant currentValue() const override { return item_ ? item_->property("value") : QVariant(); }
        // The value is read-only for assistive clients; the bar shows progress and takes no input.
        void setCurrentValue(const QVariant&) override { }
        QVariant maximumValue() const override { return item_ ? item_->property("to") : QVariant(); }
        QVariant minimumValue() const override { return item_ ? item_->property("from") : QVariant(); }
        QVariant minimumStepSize() const override { return {}; }

    private:
        // A property of the item's Accessible attached object (name, description), which the
        // item owns as a child.
        QVariant attached(const QByteArray& property) const
        {
            // The attached object is recognised by class name, because its type is private to Qt.
            // Without one the result is an invalid QVariant, which text() turns into an empty
            // string. item_ must not be null here, which text() checks first.
            for (auto* child : item_->children()) {
                if (child->inherits("QQuickAccessibleAttached"))
                    return child->property(property.constData());
            }
            return {};
        }

        // Becomes null when the item is destroyed, which is why the getters test it before use.
        QPointer<QQuickItem> item_;
        bool determinate_;
    };

    // Qt tries the class names of an object from its own up through its base classes, so a styled
    // QML bar still matches at its C++ base. Null leaves the object to other factories.
    QAccessibleInterface* progressFactory(const QString& className, QObject* object)
    {
        auto* item = qobject_cast<QQuickItem*>(object);
        if (item == nullptr)
            return nullptr;
        if (className == QLatin1String("QQuickProgressBar"))
            return new AccessibleProgress(item, !item->property("indeterminate").toBool());
        if (className == QLatin1String("QQuickBusyIndicator"))
            return new AccessibleProgress(item, false);
        return nullptr;
    }

} // namespace

void installAccessibleProgress()
{
    // The static is initialised once, so repeated calls install the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(progressFactory);
        return true;
    }();
    (void)installed;
}

} // namespace vellisto

#include "AccessibleProgress.moc"
