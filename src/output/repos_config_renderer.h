// Text rendering of repository listings and switches and of settings results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/kelmo_subscription.h"

void printReposList(const InterfaceCandidates::Repos::Status& status,
                    InterfaceCandidates::Repos::RepoListTypes type);
void printReposCommandResult(const InterfaceCandidates::Repos::Status& status,
                             InterfaceCandidates::Repos::Command command);
void printReposCommandResults(const std::vector<InterfaceCandidates::Repos::Status>& results,
                              InterfaceCandidates::Repos::Command command);
void printConfigStatus(const InterfaceCandidates::ConfigStatus& status,
                       InterfaceCandidates::ConfigStatus::Command command);
// SECTION.KEY, or SECTION.KEY="VALUE" when a value is given.
std::string formatSettingLine(const std::string& section, const std::string& key,
                              const std::optional<std::string>& value);
