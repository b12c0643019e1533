/*
 * Keeps a country code and an image URL in step with three inputs: flag, country and folder. Each
 * setter ignores an equal value, otherwise stores it, signals it and calls resolve(), which works
 * out both outputs again.
 */
#include "ui/server_picker/country_flag.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlContext>

#include "ui/server_picker/country_flag_resolver.h"

namespace tovi::app {
namespace {

constexpr char kFolderProperty[] = "dataFolder";

}  // namespace

CountryFlag::CountryFlag(QObject* parent) : QObject(parent) {}

void CountryFlag::setFlag(const QString& flag) {
  if (flag_ == flag) return;
  flag_ = flag;
  emit flagChanged();
  resolve();
}

void CountryFlag::setCountry(const QString& country) {
  if (country_ == country) return;
  country_ = country;
  emit countryChanged();
  resolve();
}

void CountryFlag::setFolder(const QString& folder) {
  if (folder_ == folder) return;
  folder_ = folder;
  emit folderChanged();
  resolve();
}

// Runs after QML has set the object's initial properties, so a folder given there wins over the
// context. If the context lacks the property, the string is empty and setFolder returns at once.
void CountryFlag::componentComplete() {
  if (!folder_.isEmpty()) return;
  if (const QQmlContext* context = qmlContext(this)) {
    setFolder(context->contextProperty(QLatin1String(kFolderProperty)).toString());
  }
}

void CountryFlag::resolve() {
  const QString code = CountryFlagResolver::countryCode(flag_, country_).value_or(QString());
  // The path is made from the code's letters alone.
  const QString asset = code.isEmpty() ? QString() : CountryFlagResolver::assetPath(code);
  QUrl source;
  if (!asset.isEmpty() && !folder_.isEmpty()) {
    const QString path = QDir(folder_).filePath(asset);
    // With no such file the source stays empty, though the code is still published.
    if (QFileInfo(path).isFile()) source = QUrl::fromLocalFile(path);
  }
  // Changing the flag from "DE" to "de" gives the same code and file, so nothing is signalled.
  if (code == code_ && source == source_) return;
  code_ = code;
  source_ = source;
  emit sourceChanged();
}

}  // namespace tovi::app
