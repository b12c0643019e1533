#include "ui/shared/themed_qt_dialog.h"

#include <QMetaMethod>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QWindow>

#include <utility>

namespace tovi::app {

namespace {

// The values of Material.theme.
constexpr int kMaterialLight = 0;
constexpr int kMaterialDark = 1;
constexpr qreal kWindowMargin = 12;

}  // namespace

void ThemedQtDialog::setDialog(QObject* dialog) {
  if (dialog == dialog_) return;
  QObject::disconnect(visibleChanged_);
  dialog_ = dialog;
  if (dialog_) {
    // Qt makes the dialog it shows within open(), before the signal: styled before its first frame.
    // Qt's dialog types are private: the signal by name.
    const QMetaObject* meta = dialog_->metaObject();
    const int signal = meta->indexOfSignal("visibleChanged()");
    const int slot = metaObject()->indexOfSlot("dialogShown()");
    if (signal >= 0 && slot >= 0) {
      visibleChanged_ = connect(dialog_, meta->method(signal), this, metaObject()->method(slot));
    }
  }
  emit changed();
}

void ThemedQtDialog::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  apply();
  emit changed();
}

void ThemedQtDialog::setMirrored(bool mirrored) {
  if (mirrored == mirrored_) return;
  mirrored_ = mirrored;
  apply();
  emit changed();
}

void ThemedQtDialog::setAccent(const QColor& accent) {
  if (accent == accent_) return;
  accent_ = accent;
  apply();
  emit changed();
}

void ThemedQtDialog::setOutline(const QColor& outline) {
  if (outline == outline_) return;
  outline_ = outline;
  apply();
  emit changed();
}

void ThemedQtDialog::setPressed(const QColor& pressed) {
  if (pressed == pressed_) return;
  pressed_ = pressed;
  apply();
  emit changed();
}

void ThemedQtDialog::setBackground(const QColor& background) {
  if (background == background_) return;
  background_ = background;
  apply();
  emit changed();
}

void ThemedQtDialog::setForeground(const QColor& foreground) {
  if (foreground == foreground_) return;
  foreground_ = foreground;
  apply();
  emit changed();
}

void ThemedQtDialog::dialogShown() {
  if (!dialog_ || !dialog_->property("visible").toBool()) return;
  auto* window = dialog_->property("parentWindow").value<QWindow*>();
  if (!window) return;
  // Qt's dialog is the window's own child; the screens' popups are children of their pages.
  QObject* found = nullptr;
  for (QObject* child : window->children()) {
    if (child->inherits("QQuickDialog") && child->property("visible").toBool()) found = child;
  }
  if (!found) return;
  if (found != shown_) {
    shown_ = found;
    emit shownChanged();
  }
  apply();
}

void ThemedQtDialog::write(QObject* target, const char* name, const QVariant& value) const {
  // Attached properties by name resolve through the imports of the page that declares this.
  QQmlProperty property(target, QString::fromLatin1(name), qmlContext(this));
  if (property.isValid()) property.write(value);
}

void ThemedQtDialog::applyStyle(QObject* target) const {
  write(target, "Material.theme", dark_ ? kMaterialDark : kMaterialLight);
  if (accent_.isValid()) {
    write(target, "Material.accent", accent_);
    write(target, "Material.primary", accent_);
  }
  if (background_.isValid()) write(target, "Material.background", background_);
  if (foreground_.isValid()) write(target, "Material.foreground", foreground_);
}

void ThemedQtDialog::apply() {
  if (!shown_) return;
  // Shown, Qt's dialog takes its style from the window's settings, which a view whose root is
  // an item has none of: the window, the dialog and its own item get the theme.
  if (auto* window = dialog_ ? dialog_->property("parentWindow").value<QWindow*>() : nullptr) {
    applyStyle(window);
  }
  applyStyle(shown_);
  // A dialog the page waits on: the page behind it dimmed and out of reach.
  shown_->setProperty("modal", true);
  // Apart from the window's edges, so it reads as a layer over the page, not a cut through it.
  shown_->setProperty("margins", kWindowMargin);
  // Qt's frame of the dialog (its background, panes, rows and path bar) draws with the
  // palette, not with the style: the palette in the theme's colours.
  if (auto* palette = shown_->property("palette").value<QObject*>()) {
    const std::pair<const char*, QColor> roles[] = {{"window", background_},
                                                    {"light", background_},
                                                    {"base", background_},
                                                    {"button", outline_},
                                                    {"midlight", pressed_},
                                                    {"dark", outline_},
                                                    {"mid", outline_},
                                                    {"text", foreground_},
                                                    {"windowText", foreground_},
                                                    {"buttonText", foreground_},
                                                    {"highlightedText", foreground_},
                                                    {"highlight", accent_},
                                                    {"shadow", QColor(Qt::black)}};
    for (const auto& [role, color] : roles) {
      if (color.isValid()) palette->setProperty(role, color);
    }
  }
  // The dialog's own item holds its background, header, list and buttons.
  const auto* content = shown_->property("contentItem").value<QQuickItem*>();
  QQuickItem* frame = content ? content->parentItem() : nullptr;
  if (!frame) return;
  applyStyle(frame);
  write(frame, "LayoutMirroring.enabled", mirrored_);
  write(frame, "LayoutMirroring.childrenInherit", true);
  QList<QQuickItem*> pending{frame};
  while (!pending.isEmpty()) {
    QQuickItem* item = pending.takeLast();
    // The path bar's box is white whatever the palette says.
    if (background_.isValid() && item->inherits("QQuickFolderBreadcrumbBar")) {
      if (auto* box = item->property("background").value<QObject*>()) {
        box->setProperty("color", background_);
      }
    }
    // Each row's size and date share the width of the filter's box, which Open and Cancel
    // beside it leave too narrow in a window this size: the date then covers the size. The
    // buttons go to a row of their own below, at its end, and the filter takes the width.
    if (item->inherits("QQuickDialogButtonBox")) {
      write(item, "Layout.row", 2);
      write(item, "Layout.column", 0);
      write(item, "Layout.columnSpan", 3);
      write(item, "Layout.alignment", int(Qt::AlignRight | Qt::AlignVCenter));
    }
    pending << item->childItems();
  }
}

}  // namespace tovi::app
