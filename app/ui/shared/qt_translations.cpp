#include "ui/shared/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QString>

#include "theme/theme_controller.h"

namespace tovi::app {
namespace {

// Qt's catalogues: the widgets-free base (standard buttons) and the QML side (its dialogs).
constexpr const char* kCatalogues[] = {"qtbase", "qtdeclarative"};

}  // namespace

QtTranslations::QtTranslations(ThemeController& theme, QQmlEngine* engine, QObject* parent)
    : QObject(parent), theme_(theme), engine_(engine) {
  connect(&theme_, &ThemeController::localeChanged, this, &QtTranslations::follow);
  follow();
}

QtTranslations::~QtTranslations() {
  for (const std::unique_ptr<QTranslator>& translator : translators_) {
    QCoreApplication::removeTranslator(translator.get());
  }
}

void QtTranslations::follow() {
  for (const std::unique_ptr<QTranslator>& translator : translators_) {
    QCoreApplication::removeTranslator(translator.get());
  }
  translators_.clear();
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  for (const char* catalogue : kCatalogues) {
    auto translator = std::make_unique<QTranslator>();
    // English has no catalogue: Qt's own texts are English.
    const QString name = QString::fromLatin1(catalogue) + QLatin1Char('_') + theme_.locale();
    if (!translator->load(name, folder)) continue;
    QCoreApplication::installTranslator(translator.get());
    translators_.push_back(std::move(translator));
  }
  if (engine_) engine_->retranslate();
}

}  // namespace tovi::app
