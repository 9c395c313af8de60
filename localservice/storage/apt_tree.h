// The package manager's files of the subscription: sources, keyrings and
// credentials under one top ("/" on the system, ROOT/apt elsewhere, so that
// tests and development roots never touch the machine's APT).
#pragma once

#include <filesystem>
#include <string>

#include "formats/outcome.h"

namespace localservice {

struct AptTree {
    std::filesystem::path top;
    std::filesystem::path sources;      // etc/apt/sources.list.d/
    std::filesystem::path keyrings;     // etc/apt/keyrings/
    std::filesystem::path credentials;  // etc/apt/auth.conf.d/kelmo-subscription.conf
};

// The setting repos.apt_root when given; else "/" for the system's state
// root, else ROOT/apt.
AptTree aptTree(const std::filesystem::path& stateRoot, const std::string& setting);

// Our files are named kelmo-NAME.sources and kelmo-NAME.asc, so that an
// administrator sees whose they are and our listing skips everyone else's.
std::filesystem::path sourcesFilePath(const AptTree& tree, const std::string& repository);
std::filesystem::path keyringPath(const AptTree& tree, const std::string& repository);
// Whether a user other than the owner (APT's sandbox user, _apt) can reach
// the path: every folder above it that exists lets others search it. A
// folder still to be made is, as writeReadableFile makes it 0755.
bool reachableByOthers(const std::filesystem::path& path);

// The repository of one of our sources file names, "" for a file not ours.
std::string repositoryOfSourcesFile(const std::string& fileName);

// Writes a file that APT reads after dropping privileges (mode 0644),
// creating its folders (0755) when missing; old or new, never torn.
Outcome<Done> writeReadableFile(const std::filesystem::path& path, const std::string& content);

// Writes the credentials file (mode 0600; APT opens it before dropping
// privileges); its folder is created 0755 when missing.
Outcome<Done> writeCredentialsFile(const std::filesystem::path& path, const std::string& content);

// Removes the file when present.
Outcome<Done> removeFileIfPresent(const std::filesystem::path& path);

}  // namespace localservice
