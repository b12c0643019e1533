/*
 * Shows the picker's state as a flat list whose rows hold only a kind and indexes into the state's
 * groups; data() looks up texts and choices when the view asks. A tap enters through activate(),
 * which changes the state, lets toggle() add or remove rows when a card's header was tapped, and
 * then has publishChoice() refresh the list. accept() and dismiss() meet in end(), which only the
 * first call gets through. The rows must match the state's open cards, and their indexes hold only
 * as long as the groups keep their order.
 */
#include "ui/server_picker/server_picker_model.h"

#include <algorithm>
#include <utility>

#include "utils/number_text.h"

namespace tovi::app {
namespace {

// Latencies shown as a time; 0 is unmeasured and 9999 marks a server that did not answer.
constexpr std::int64_t kFirstShownLatency = 1;
constexpr std::int64_t kLastShownLatency = 9998;
constexpr char kMilliseconds[] = " ms";

QString Text(const AppLocalizations& texts, const char* key) {
  return texts.text(QString::fromLatin1(key));
}

}  // namespace

ServerPickerModel::ServerPickerModel(ServerPickerState state, const AppLocalizations& texts,
                                     QObject* parent)
    : QAbstractListModel(parent), state_(std::move(state)), texts_(texts) {
  buildRows();
}

QString ServerPickerModel::latencyText(const AppLocalizations& texts, std::int64_t latency) {
  if (latency >= kFirstShownLatency && latency <= kLastShownLatency) {
    return wholeText(latency) + QLatin1String(kMilliseconds);
  }
  return Text(texts, "specificServer");
}

bool ServerPickerModel::isEmojiFlag(const QString& flag) {
  // Counted in code points, since each symbol is two UTF-16 units. A stray space would be a third
  // point, so data() trims a server's flag before asking.
  const QList<uint> points = flag.toUcs4();
  constexpr uint kFirstIndicator = 0x1F1E6;
  constexpr uint kLastIndicator = 0x1F1FF;
  return points.size() == 2 && std::all_of(points.begin(), points.end(), [](uint point) {
           return point >= kFirstIndicator && point <= kLastIndicator;
         });
}

int ServerPickerModel::rowCount(const QModelIndex& parent) const {
  // A flat list has children only under the invalid root index; counting rows under a real row
  // would make it look like a tree.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> ServerPickerModel::roleNames() const {
  return {{KindRole, "kind"},
          {TitleRole, "title"},
          {SubtitleRole, "subtitle"},
          {FlagTextRole, "flagText"},
          {FlagRole, "flag"},
          {FlagCountryRole, "flagCountry"},
          {BadgeRole, "badge"},
          {SelectedRole, "selected"},
          {HighlightedRole, "highlighted"},
          {OpenRole, "open"},
          {LastInGroupRole, "lastInGroup"}};
}

QVariant ServerPickerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  if (role == KindRole) return static_cast<int>(row.kind);
  if (role == LastInGroupRole) return lastInGroup(index.row());

  // Has to come before the group lookup: this row's group is -1, which is no valid index.
  if (row.kind == Kind::Automatic) {
    switch (role) {
      case TitleRole:
        return Text(texts_, "fastestServer");
      case SubtitleRole:
        return Text(texts_, "fastestServerHint");
      case SelectedRole:
        return state_.automatic();
      default:
        return QVariant();
    }
  }

  const ServerPickerState::Group& group = state_.groups()[static_cast<std::size_t>(row.group)];
  const bool countryChosen = state_.countryChosen(group.name);
  const std::shared_ptr<VpnServer> chosenServer = state_.chosenServerIn(group.name);
  // Answered for every row of a card, not just its header, so the rows inside an open card can
  // tell that the card is highlighted.
  if (role == HighlightedRole) return countryChosen || chosenServer != nullptr;
  if (role == OpenRole) return state_.isOpen(group.name);

  switch (row.kind) {
    case Kind::Country:
      switch (role) {
        case TitleRole:
          return group.name;
        case FlagTextRole:
          return isEmojiFlag(group.flagText) ? group.flagText : QString();
        case FlagRole:
          return group.flagText;
        case FlagCountryRole:
          return group.other ? QString() : group.name;
        case BadgeRole:
          return texts_.plural(QStringLiteral("serverCount"),
                               static_cast<qint64>(group.servers.size()));
        case SubtitleRole:
          // A chosen country takes precedence here. Otherwise the header names the chosen server,
          // which keeps the choice visible while the card is closed.
          if (countryChosen) return Text(texts_, "fastestServerInCountry");
          return chosenServer ? chosenServer->name : QString();
        case SelectedRole:
          // A header is not a choice itself; it shows a choice inside its card through
          // HighlightedRole.
          return false;
        default:
          return QVariant();
      }
    case Kind::CountryFastest:
      switch (role) {
        case TitleRole:
          // "Fastest in Other" would read as a country named Other.
          if (group.other) return Text(texts_, "fastestInOtherCountries");
          return texts_.text(QStringLiteral("fastestInCountry"),
                             {{QStringLiteral("country"), group.name}});
        case SubtitleRole:
          return Text(texts_, "fastestInCountryHint");
        case SelectedRole:
          return countryChosen;
        default:
          return QVariant();
      }
    case Kind::Server: {
      const VpnServer& server = *group.servers[static_cast<std::size_t>(row.server)];
      switch (role) {
        case TitleRole:
          return server.name;
        case SubtitleRole:
          return latencyText(texts_, server.latency);
        case FlagTextRole:
          return isEmojiFlag(server.flag.trimmed()) ? server.flag.trimmed() : QString();
        case FlagRole:
          return server.flag.trimmed();
        case FlagCountryRole:
          return server.country.trimmed();
        case SelectedRole:
          // Compared by id, so another object for the same server still counts as selected. The
          // selected server can be null.
          return state_.selectedServer() && state_.selectedServer()->id == server.id;
        default:
          return QVariant();
      }
    }
    case Kind::Automatic:
      break;
  }
  return QVariant();
}

// Called from the constructor only, so no model signals are needed. With two countries, the first
// open with two servers, it makes six rows: automatic, header 0, fastest 0, server 0, server 1,
// header 1.
void ServerPickerModel::buildRows() {
  rows_.clear();
  rows_.push_back(Row{Kind::Automatic});
  for (int group = 0; group < groupCount(); ++group) {
    rows_.push_back(Row{Kind::Country, group});
    if (state_.isOpen(state_.groups()[static_cast<std::size_t>(group)].name)) {
      const std::vector<Row> content = groupContent(group);
      rows_.insert(rows_.end(), content.begin(), content.end());
    }
  }
}

std::vector<ServerPickerModel::Row> ServerPickerModel::groupContent(int group) const {
  std::vector<Row> content;
  const auto& servers = state_.groups()[static_cast<std::size_t>(group)].servers;
  // One more than the servers, for the "Fastest in" row that is there even if the group has none.
  content.reserve(servers.size() + 1);
  content.push_back(Row{Kind::CountryFastest, group});
  for (int server = 0; server < static_cast<int>(servers.size()); ++server) {
    content.push_back(Row{Kind::Server, group, server});
  }
  return content;
}

bool ServerPickerModel::lastInGroup(int row) const {
  const Row& here = rows_[static_cast<std::size_t>(row)];
  if (here.kind == Kind::Automatic) return false;
  const std::size_t next = static_cast<std::size_t>(row) + 1;
  // The next row belongs to another card or there is none. In a list of automatic, header 0,
  // fastest 0, two servers and header 1, this holds for rows 4 and 5.
  return next == rows_.size() || rows_[next].group != here.group;
}

void ServerPickerModel::activate(int row) {
  // Once the sheet has ended, taps no longer change the state, so it stays as it was when the
  // result was taken.
  if (finished_ || row < 0 || row >= static_cast<int>(rows_.size())) return;
  // A copy, because toggle() inserts into or erases from rows_, which would invalidate a
  // reference.
  const Row tapped = rows_[static_cast<std::size_t>(row)];
  if (tapped.kind == Kind::Automatic) {
    state_.chooseAutomatic();
  } else {
    const ServerPickerState::Group& group = state_.groups()[static_cast<std::size_t>(tapped.group)];
    switch (tapped.kind) {
      case Kind::Country:
        toggle(row);
        break;
      case Kind::CountryFastest:
        state_.chooseCountry(group.name);
        break;
      case Kind::Server:
        state_.chooseServer(group.name, group.servers[static_cast<std::size_t>(tapped.server)]);
        break;
      case Kind::Automatic:
        break;
    }
  }
  publishChoice();
}

void ServerPickerModel::toggle(int headerRow) {
  const int group = rows_[static_cast<std::size_t>(headerRow)].group;
  const QString& name = state_.groups()[static_cast<std::size_t>(group)].name;
  const bool open = !state_.isOpen(name);
  // The same function supplies the rows to insert and the count to remove, so closing a card takes
  // out exactly what opening it put in.
  const std::vector<Row> content = groupContent(group);
  const int first = headerRow + 1;
  // The model signals take an inclusive range. For a header at row 1 with two servers, the content
  // has 3 rows, first is 2 and last is 4.
  const int last = headerRow + static_cast<int>(content.size());
  if (open) {
    // The view must hear of the insertion before rows_ changes. The state is set open before
    // endInsertRows(), so a view that reads the new rows in response already finds OpenRole true.
    beginInsertRows(QModelIndex(), first, last);
    rows_.insert(rows_.begin() + first, content.begin(), content.end());
    state_.setOpen(name, true);
    endInsertRows();
  } else {
    beginRemoveRows(QModelIndex(), first, last);
    // The end of an erase is exclusive while last is inclusive, hence the extra 1.
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    state_.setOpen(name, false);
    endRemoveRows();
  }
}

void ServerPickerModel::publishChoice() {
  if (!rows_.empty()) {
    // Covers the whole list, because a new choice also clears the marks of the old one, perhaps in
    // another card. LastInGroupRole is included because opening a card moves its last row from the
    // header to the end of its content.
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1),
                     {SubtitleRole, SelectedRole, HighlightedRole, OpenRole, LastInGroupRole});
  }
  // Also tells QML to read okEnabled again.
  emit choiceChanged();
}

void ServerPickerModel::accept() {
  if (!okEnabled()) return;
  // The result is taken from the state at this moment and kept apart from it.
  end(state_.result());
}

void ServerPickerModel::dismiss() {
  end(std::nullopt);
}

void ServerPickerModel::end(std::optional<ServerPickerResult> result) {
  // The first end wins: a dismiss() after OK leaves the choice in place. The flag is set before
  // ended() is emitted, so a handler that calls dismiss() or accept() returns here without a
  // second signal.
  if (finished_) return;
  finished_ = true;
  result_ = std::move(result);
  emit ended();
}

}  // namespace tovi::app
