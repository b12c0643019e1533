// The picker sheet as one flat list for the view: the "Fastest server" row, then per country
// its card's header and, while the card is open, the country's "Fastest in" row and one row per
// server. Only the rows on screen are drawn, so a list of a thousand servers opens at once.
// The sheet ends once, with OK (the choice) or without a result (closed).
#pragma once

#include <QtQml/qqml.h>
#include <QAbstractListModel>

#include <optional>
#include <vector>

#include "l10n/app_localizations.h"
#include "ui/server_picker/server_picker_state.h"

namespace tovi::app {

class ServerPickerModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The server card makes the sheet.")
  Q_PROPERTY(bool okEnabled READ okEnabled NOTIFY choiceChanged)
  Q_PROPERTY(int groupCount READ groupCount CONSTANT)

 public:
  // Capitalised, as QML requires of the values it reads.
  enum class Kind { Automatic, Country, CountryFastest, Server };
  Q_ENUM(Kind)

  enum Role {
    KindRole = Qt::UserRole + 1,
    TitleRole,
    SubtitleRole,
    // The flag drawn as text: an emoji flag; empty for anything else.
    FlagTextRole,
    // The flag field trimmed, whatever it holds, and the country it belongs to (blank in the
    // "Other" group): drawn by the country-flag rule when it is no emoji; empty: the row's icon.
    FlagRole,
    FlagCountryRole,
    // The country card's server count, "12 Servers".
    BadgeRole,
    SelectedRole,
    // The country card's border is highlighted: its country or one of its servers is chosen.
    HighlightedRole,
    OpenRole,
    // The last row of a country card (its header when closed).
    LastInGroupRole,
  };

  // texts: the table of the language shown, for the lifetime of the sheet.
  ServerPickerModel(ServerPickerState state, const AppLocalizations& texts,
                    QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool okEnabled() const { return state_.okEnabled(); }
  int groupCount() const { return static_cast<int>(state_.groups().size()); }
  const ServerPickerState& state() const { return state_; }
  // The sheet's end: the choice with OK, none when closed; set once.
  const std::optional<ServerPickerResult>& result() const { return result_; }
  bool finished() const { return finished_; }

  // A tap on the row: a choice, or a country card opened or closed.
  Q_INVOKABLE void activate(int row);
  // OK: ends the sheet with the choice (nothing while OK is disabled).
  Q_INVOKABLE void accept();
  // Closed without a result.
  Q_INVOKABLE void dismiss();

  // The latency as the server rows show it: "12 ms" from 1 to 9998 ms, else the "Specific
  // server" text.
  static QString latencyText(const AppLocalizations& texts, std::int64_t latency);
  // True for a flag of exactly two regional indicator symbols.
  static bool isEmojiFlag(const QString& flag);

 signals:
  void choiceChanged();
  // Once, after the result is set.
  void ended();

 private:
  struct Row {
    Kind kind;
    int group = -1;
    int server = -1;
  };

  void buildRows();
  // The rows of an open card after its header.
  std::vector<Row> groupContent(int group) const;
  void toggle(int headerRow);
  void end(std::optional<ServerPickerResult> result);
  // Every row may have changed what it shows as chosen.
  void publishChoice();
  bool lastInGroup(int row) const;

  ServerPickerState state_;
  const AppLocalizations& texts_;
  std::vector<Row> rows_;
  std::optional<ServerPickerResult> result_;
  bool finished_ = false;
};

}  // namespace tovi::app
