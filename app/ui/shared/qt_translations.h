// Qt's own texts (the file dialog's buttons and labels, the standard dialog buttons) in the
// language the user picked: Qt's translation catalogues of that language, installed in place of
// the previous language's, and the screens' bindings re-read.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTranslator>

#include <memory>
#include <vector>

class QQmlEngine;

namespace tovi::app {

class ThemeController;

class QtTranslations : public QObject {
  Q_OBJECT

 public:
  // Follows the controller's language from now on; engine: re-read at every change (may be null).
  QtTranslations(ThemeController& theme, QQmlEngine* engine, QObject* parent = nullptr);
  ~QtTranslations() override;

  // Qt's catalogues installed for the current language (none for English).
  int installed() const { return static_cast<int>(translators_.size()); }

 private:
  void follow();

  ThemeController& theme_;
  QPointer<QQmlEngine> engine_;
  std::vector<std::unique_ptr<QTranslator>> translators_;
  // Texts of Qt's file dialog that Qt's catalogues of the language lack (asked after them).
  std::unique_ptr<QTranslator> fallback_;
};

}  // namespace tovi::app
