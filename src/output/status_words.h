// Translated words for the status codes of the service records.
#pragma once

#include <cstdint>
#include <string>

std::string registrationStatusText(int32_t code);
std::string activationStatusText(int32_t code);
std::string attachStatusText(int32_t code);
std::string autoAttachStatusText(int32_t code);
std::string resultText(int32_t code);
std::string repoStateText(int32_t isEnabled);
std::string securityModeText(const std::string& grade);
