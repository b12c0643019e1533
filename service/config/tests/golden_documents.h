// The files of golden/ by name, as they are stored.
#pragma once

#include <map>
#include <string>

namespace tovi::service::testing {

const std::map<std::string, std::string>& GoldenDocuments();

}  // namespace tovi::service::testing
