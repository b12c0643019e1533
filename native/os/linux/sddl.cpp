/*
 * Turns an SDDL string into POSIX ownership and mode bits. ParseSddl consumes the string section
 * by section, ParseAce checks one access entry and adds its rights to the owner or the others
 * bits, and ClassOf and RightsBits translate account and rights. Unknown accounts, rights and
 * flags are refused rather than skipped, and the output is written only after the whole string has
 * passed.
 */
#include "sddl.h"

#include <optional>
#include <string>

namespace tovi::os::linux_layer {

namespace {

constexpr WinError kErrorInvalidSid = 1337;
constexpr WinError kErrorInvalidAcl = 1336;

enum class SidClass { kOwner, kOthers };

// Compares the whole string, case included. An account in neither list gives nullopt, which the
// callers report as an invalid SID.
std::optional<SidClass> ClassOf(std::u16string_view sid) {
  // LocalSystem, built-in Administrators, local Administrator: root on Linux.
  for (std::u16string_view owner : {u"SY", u"BA", u"LA", u"S-1-5-18", u"S-1-5-32-544"}) {
    if (sid == owner) return SidClass::kOwner;
  }
  // Interactive, built-in Users, Authenticated Users, Everyone: every other local account.
  for (std::u16string_view other :
       {u"IU", u"BU", u"AU", u"WD", u"S-1-5-4", u"S-1-5-32-545", u"S-1-5-11", u"S-1-1-0"}) {
    if (sid == other) return SidClass::kOthers;
  }
  return std::nullopt;
}

// rwx bits of an access-rights field such as "FA" or "FRFX".
std::optional<mode_t> RightsBits(std::u16string_view rights) {
  // Rights are two-letter tokens run together, so an odd length cannot be valid. "FRFX" gives 04 |
  // 01 = 05.
  if (rights.empty() || rights.size() % 2 != 0) return std::nullopt;
  mode_t bits = 0;
  for (size_t i = 0; i < rights.size(); i += 2) {
    const std::u16string_view token = rights.substr(i, 2);
    if (token == u"FA" || token == u"GA") {
      bits |= 07;
    } else if (token == u"FR" || token == u"GR") {
      bits |= 04;
    } else if (token == u"FW" || token == u"GW") {
      bits |= 02;
    } else if (token == u"FX" || token == u"GX") {
      bits |= 01;
    } else {
      return std::nullopt;
    }
  }
  return bits;
}

// Skips `index` semicolons and returns the text up to the next one, or the rest when none follows.
// A missing field and an empty one look alike here, which is why ParseAce counts the fields first.
std::u16string_view Field(std::u16string_view ace, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    const size_t semi = ace.find(u';');
    if (semi == std::u16string_view::npos) return {};
    ace.remove_prefix(semi + 1);
  }
  return ace.substr(0, ace.find(u';'));
}

WinError ParseAce(std::u16string_view ace, mode_t& ownerBits, mode_t& otherBits) {
  // Five semicolons make six fields, as in "A;OICI;FA;;;SY".
  size_t fields = 1;
  for (char16_t c : ace) fields += c == u';' ? 1 : 0;
  if (fields != 6) return kErrorInvalidAcl;
  // Only allow entries: a deny entry has no faithful permission-bit form.
  if (Field(ace, 0) != u"A") return kErrorInvalidAcl;
  const std::u16string_view flags = Field(ace, 1);
  if (flags != u"" && flags != u"OICI" && flags != u"CIOI" && flags != u"OI" && flags != u"CI") {
    return kErrorInvalidAcl;
  }
  const auto bits = RightsBits(Field(ace, 2));
  // Fields 3 and 4 hold object GUIDs, which mode bits cannot express, so they must be empty.
  if (!bits || !Field(ace, 3).empty() || !Field(ace, 4).empty()) return kErrorInvalidAcl;
  const auto sidClass = ClassOf(Field(ace, 5));
  if (!sidClass) return kErrorInvalidSid;
  (*sidClass == SidClass::kOwner ? ownerBits : otherBits) |= *bits;
  return kErrorSuccess;
}

}  // namespace

WinError ParseSddl(std::u16string_view sddl, PosixSecurity& out) {
  std::optional<SidClass> owner;
  bool haveDacl = false;
  mode_t ownerBits = 0;
  mode_t otherBits = 0;
  while (!sddl.empty()) {
    if (sddl.size() < 2 || sddl[1] != u':') return kErrorInvalidParameter;
    const char16_t section = sddl[0];
    sddl.remove_prefix(2);
    if (section == u'O' || section == u'G') {
      // In "SYG:BA" the colon is at 3, so the length is 2 and "SY" is left. A colon at 0 wraps the
      // length to npos; the account then contains a colon and ClassOf rejects it.
      const size_t end = sddl.find(u':');
      // The next section starts one character before its colon.
      const size_t length = end == std::u16string_view::npos ? sddl.size() : end - 1;
      const auto sidClass = ClassOf(sddl.substr(0, length));
      if (!sidClass || *sidClass != SidClass::kOwner) return kErrorInvalidSid;
      // A group section is checked like the owner but stays optional.
      if (section == u'O') owner = sidClass;
      sddl.remove_prefix(length);
    } else if (section == u'D') {
      if (haveDacl) return kErrorInvalidParameter;
      haveDacl = true;
      while (!sddl.empty() && sddl[0] != u'(') {
        // Access-list flags: protected and auto-inherit carry no POSIX meaning.
        if (sddl.starts_with(u"AR") || sddl.starts_with(u"AI")) {
          sddl.remove_prefix(2);
        } else if (sddl[0] == u'P') {
          sddl.remove_prefix(1);
        } else {
          return kErrorInvalidParameter;
        }
      }
      while (!sddl.empty() && sddl[0] == u'(') {
        const size_t close = sddl.find(u')');
        if (close == std::u16string_view::npos) return kErrorInvalidParameter;
        if (const WinError error = ParseAce(sddl.substr(1, close - 1), ownerBits, otherBits)) {
          return error;
        }
        sddl.remove_prefix(close + 1);
      }
    } else {
      return kErrorInvalidParameter;
    }
  }
  // An access list without entries still counts as present and gives mode 0.
  if (!owner || !haveDacl) return kErrorInvalidParameter;
  out.owner = 0;
  out.group = 0;
  // Full access for SY and FRFX for BU give 7 and 5: directories get 0755, files 0644.
  out.directoryMode = static_cast<mode_t>((ownerBits << 6) | (otherBits << 3) | otherBits);
  out.fileMode = out.directoryMode & ~static_cast<mode_t>(0111);
  return kErrorSuccess;
}

}  // namespace tovi::os::linux_layer
