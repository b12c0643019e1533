#include "ui/shared/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QString>

#include <utility>

#include "theme/theme_controller.h"

namespace tovi::app {
namespace {

// Qt's catalogues: the widgets-free base (standard buttons) and the QML side (its dialogs).
constexpr const char* kCatalogues[] = {"qtbase", "qtdeclarative"};

struct FallbackText {
  const char* language;
  const char* source;
  const char* text;
};

// The file dialog's own labels (its QML file is their context), where Qt's catalogue of the
// language has no text for them and the dialog would show them in English.
constexpr char kFileDialogContext[] = "FileDialog";
constexpr FallbackText kFileDialogTexts[] = {
    {"ar", "Filter", "عامل التصفية"}, {"ar", "File name", "اسم الملف"},
    {"fa", "Filter", "فیلتر"},        {"fa", "File name", "نام فایل"},
    {"ru", "Filter", "Фильтр"},       {"ru", "File name", "Имя файла"},
};

class FileDialogFallback : public QTranslator {
 public:
  explicit FileDialogFallback(QString language) : language_(std::move(language)) {}

  QString translate(const char* context, const char* source, const char* disambiguation,
                    int n) const override {
    Q_UNUSED(disambiguation);
    Q_UNUSED(n);
    if (!context || !source || qstrcmp(context, kFileDialogContext) != 0) return {};
    for (const FallbackText& entry : kFileDialogTexts) {
      if (language_ == QLatin1String(entry.language) && qstrcmp(source, entry.source) == 0) {
        return QString::fromUtf8(entry.text);
      }
    }
    return {};
  }
  bool isEmpty() const override { return false; }

 private:
  QString language_;
};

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
  if (fallback_) QCoreApplication::removeTranslator(fallback_.get());
}

void QtTranslations::follow() {
  for (const std::unique_ptr<QTranslator>& translator : translators_) {
    QCoreApplication::removeTranslator(translator.get());
  }
  translators_.clear();
  if (fallback_) QCoreApplication::removeTranslator(fallback_.get());
  // Installed first, so it is asked last: a text Qt's catalogue has wins.
  fallback_ = std::make_unique<FileDialogFallback>(theme_.locale());
  QCoreApplication::installTranslator(fallback_.get());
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
