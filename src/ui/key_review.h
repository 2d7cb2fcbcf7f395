#pragma once

#include "drop/drop_service.h"
#include "messages/user_message.h"

#include <QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// A server that showed another host key than the remembered one: the offer
// to review it, the review, and the one way to trust the new key.
class KeyReview : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the drop screen.")
    // The last listing or batch was refused for the key: the user may review it.
    Q_PROPERTY(bool refused READ refused NOTIFY changed)
    // The review is open; what it shows stays as it was when it opened.
    Q_PROPERTY(bool reviewing READ reviewing NOTIFY changed)
    Q_PROPERTY(QString rememberedFingerprint READ rememberedFingerprint NOTIFY changed)
    Q_PROPERTY(QString rememberedAlgorithm READ rememberedAlgorithm NOTIFY changed)
    Q_PROPERTY(QString presentedFingerprint READ presentedFingerprint NOTIFY changed)
    Q_PROPERTY(QString presentedAlgorithm READ presentedAlgorithm NOTIFY changed)

public:
    // A trusted key is followed by onTrusted; a key that could not be
    // remembered, by onFailed with the user's sentence.
    KeyReview(std::shared_ptr<DropService> service, FailureContext context, std::function<void()> onTrusted,
              std::function<void(const QString &)> onFailed, QObject *parent = nullptr);

    bool refused() const { return _mismatch.has_value(); }
    bool reviewing() const { return _reviewed.has_value(); }
    QString rememberedFingerprint() const;
    QString rememberedAlgorithm() const;
    QString presentedFingerprint() const;
    QString presentedAlgorithm() const;

    // "Revisar la clave".
    Q_INVOKABLE void open();
    // "Confiar en la clave nueva": remembers the key the review shows in
    // place of the old one.
    Q_INVOKABLE void trust();
    // "Cancelar", or the review closed otherwise: nothing changes.
    Q_INVOKABLE void cancel();

    // Keeps the key change an operation's failure carries; a success clears it.
    void noteOutcome(const std::exception_ptr &failure);
    // Every later outcome is dropped.
    void dismiss() { _shown = false; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> _trust();

    const std::shared_ptr<DropService> _service;
    const FailureContext _context;
    const std::function<void()> _onTrusted;
    const std::function<void(const QString &)> _onFailed;
    bool _shown = true;
    bool _trusting = false;
    // The key change the last refused operation met; gone once one succeeds.
    std::optional<HostKeyMismatch> _mismatch;
    // The one the open review shows, and the only one its confirmation trusts.
    std::optional<HostKeyMismatch> _reviewed;
};
