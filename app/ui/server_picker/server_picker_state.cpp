/*
 * Turns the listed servers into sorted country groups once, at construction, and then holds the
 * user's choice as plain values that each tap overwrites. A tap leaves one of three shapes:
 * automatic, a country alone, or a country with a server. The choose methods clear whatever would
 * contradict the new shape, and result() reads it off. Open cards are tracked apart from the
 * choice, so closing a card leaves the chosen country or server standing.
 */
#include "ui/server_picker/server_picker_state.h"

#include <algorithm>
#include <utility>

namespace tovi::app {
namespace {

constexpr char kStorageKeyPrefix[] = "vpn-country-";

// The key keeps letter case, so groups "Germany" and "germany" open and close separately, though a
// selection in either spelling matches both.
QString StorageKey(const QString& group) {
  return QLatin1String(kStorageKeyPrefix) + group;
}

bool SameIgnoringCase(const QString& a, const QString& b) {
  return a.toLower() == b.toLower();
}

}  // namespace

ServerPickerState::ServerPickerState(const Servers& servers, const ServerSelection& selection,
                                     const QString& other)
    : groups_(groupServers(servers, other)) {
  if (selection.mode == ServerSelectionMode::automatic) {
    automatic_ = true;
  } else {
    selectedCountry_ = selection.selectedCountry;
    expandedCountry_ = selection.selectedCountry;
    // A pinned id that is not in the list leaves selectedServer_ null, and the choice falls back
    // to the country, if one is stored.
    if (selection.manualPinnedServerId) {
      const auto pinned = std::find_if(servers.begin(), servers.end(), [&](const auto& server) {
        return server && server->id == *selection.manualPinnedServerId;
      });
      if (pinned != servers.end()) selectedServer_ = *pinned;
    }
  }
  for (const Group& group : groups_) {
    openByKey_.insert(StorageKey(group.name),
                      expandedCountry_ && SameIgnoringCase(group.name, *expandedCountry_));
  }
}

bool ServerPickerState::lowerCaseLess(const QString& a, const QString& b) {
  // Plain QString order goes by UTF-16 units, where a character above U+FFFF begins with a
  // surrogate (D800 to DFFF) and would sort before U+E000. As UCS-4 it sorts after.
  const QList<uint> left = a.toLower().toUcs4();
  const QList<uint> right = b.toLower().toUcs4();
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

std::vector<ServerPickerState::Group> ServerPickerState::groupServers(const Servers& servers,
                                                                      const QString& other) {
  std::vector<Group> groups;
  QHash<QString, std::size_t> indexByName;
  for (const std::shared_ptr<VpnServer>& server : servers) {
    if (!server) continue;
    const QString country = server->country.trimmed();
    const QString name = country.isEmpty() ? other : country;
    auto found = indexByName.constFind(name);
    if (found == indexByName.constEnd()) {
      // size() is read before the push, so it is the index the new group is about to get. An index
      // survives the vector's reallocation; a pointer would not.
      found = indexByName.insert(name, groups.size());
      groups.push_back(Group{name, {}, {}});
    }
    groups[*found].servers.push_back(server);
    // A server whose country is literally the localised "Other" shares this group; one blank
    // country is enough to mark it.
    if (country.isEmpty()) groups[*found].other = true;
  }
  for (Group& group : groups) {
    // The flag of the listed order, before the servers are sorted.
    for (const auto& server : group.servers) {
      const QString flag = server->flag.trimmed();
      if (!flag.isEmpty()) {
        group.flagText = flag;
        break;
      }
    }
    std::stable_sort(group.servers.begin(), group.servers.end(),
                     [](const auto& a, const auto& b) { return lowerCaseLess(a->name, b->name); });
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return lowerCaseLess(a.name, b.name); });
  return groups;
}

void ServerPickerState::chooseAutomatic() {
  automatic_ = true;
  selectedCountry_.reset();
  selectedServer_.reset();
  expandedCountry_.reset();
}

void ServerPickerState::chooseCountry(const QString& group) {
  automatic_ = false;
  selectedCountry_ = group;
  selectedServer_.reset();
}

void ServerPickerState::chooseServer(const QString& group, std::shared_ptr<VpnServer> server) {
  automatic_ = false;
  selectedCountry_ = group;
  selectedServer_ = std::move(server);
}

// Several cards can be open at once: openByKey_ keeps them all, expandedCountry_ only the last one
// opened. Closing an earlier card therefore leaves expandedCountry_ as it is.
void ServerPickerState::setOpen(const QString& group, bool open) {
  openByKey_.insert(StorageKey(group), open);
  if (open) {
    expandedCountry_ = group;
    // Drops a server chosen before, even one of this same country.
    chooseCountry(group);
  } else if (expandedCountry_ == group) {
    expandedCountry_.reset();
  }
}

bool ServerPickerState::isOpen(const QString& group) const {
  return openByKey_.value(StorageKey(group), false);
}

bool ServerPickerState::countryChosen(const QString& group) const {
  return !automatic_ && selectedCountry_ && SameIgnoringCase(*selectedCountry_, group) &&
         !selectedServer_;
}

std::shared_ptr<VpnServer> ServerPickerState::chosenServerIn(const QString& group) const {
  if (selectedServer_ && SameIgnoringCase(selectedServer_->country.trimmed(), group)) {
    return selectedServer_;
  }
  return nullptr;
}

// A manual selection with a blank country and no listed pinned server starts with OK disabled,
// until a tap chooses something.
bool ServerPickerState::okEnabled() const {
  return automatic_ || (selectedCountry_ && !selectedCountry_->trimmed().isEmpty()) ||
         selectedServer_ != nullptr;
}

ServerPickerResult ServerPickerState::result() const {
  if (automatic_) return ServerPickerResult{true, std::nullopt, nullptr};
  return ServerPickerResult{false, selectedCountry_, selectedServer_};
}

}  // namespace tovi::app
