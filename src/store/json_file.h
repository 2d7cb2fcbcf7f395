#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// A store's entries as one JSON object in a file of their own, read and
// written whole; `decode` and `encode` stand between the file's bytes and the
// JSON text (an encrypted file), and throw SecureStoreError when they cannot.
namespace jsonFile {

using Transform = std::function<QByteArray(const QByteArray &)>;

// The object in the file, empty where there is none yet. Throws
// SecureStoreError: FileFailed, Damaged (naming the file) or what decode throws.
QJsonObject load(const QString &path, const Transform &decode = {});

// The text kept under `key`, if it is a text.
std::optional<QString> textAt(const QJsonObject &object, const QString &key);

// The object to write over: that of the file, or an empty one where the file
// cannot be read back (Damaged, DecryptFailed), since it would refuse every
// write, starting over included; such a file is kept aside as PATH.damaged.
QJsonObject loadForWrite(const QString &path, const Transform &decode = {});

// Replaces the file whole, atomically. With `permissions` the file has them
// from its creation and a missing folder is made for its owner only.
void save(const QString &path, const QByteArray &bytes,
          std::optional<QFileDevice::Permissions> permissions = std::nullopt);

} // namespace jsonFile
