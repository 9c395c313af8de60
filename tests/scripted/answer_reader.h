// Turns one scripted JSON answer into the record that the service returns.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "service/kelmo_subscription.h"

namespace scripted {

namespace ks = KelmoSubscription;
namespace ic = InterfaceCandidates;

// A missing key leaves its field default. A value of the wrong JSON type
// (or an integer out of range) also leaves the field default and is reported
// once on standard error, so a faulty script shows up in the compared output.
class AnswerReader {
   public:
    explicit AnswerReader(std::string op) : op_(std::move(op)) {}

    void read(const nlohmann::json& from, bool& to, const char* field) const;
    void read(const nlohmann::json& from, int32_t& to, const char* field) const;
    void read(const nlohmann::json& from, int64_t& to, const char* field) const;
    void read(const nlohmann::json& from, std::string& to, const char* field) const;
    void read(const nlohmann::json& from, ks::Parameters& to, const char* field) const;
    void read(const nlohmann::json& from, std::set<std::string>& to, const char* field) const;
    void read(const nlohmann::json& from, ks::ClientStatus& to, const char* field) const;
    void read(const nlohmann::json& from, ks::ProductStatus& to, const char* field) const;
    void read(const nlohmann::json& from, ks::ProductList& to, const char* field) const;
    void read(const nlohmann::json& from, ks::PoolMap& to, const char* field) const;
    void read(const nlohmann::json& from, ks::AttachStatus& to, const char* field) const;
    void read(const nlohmann::json& from, std::vector<ks::AttachStatus>& to, const char* field) const;
    void read(const nlohmann::json& from, ks::AutoAttachStatus& to, const char* field) const;
    void read(const nlohmann::json& from, ic::ServiceStatus& to, const char* field) const;
    void read(const nlohmann::json& from, ic::ConfigStatus& to, const char* field) const;
    void read(const nlohmann::json& from, std::map<ic::ConfigStatus::Address, std::string>& to,
              const char* field) const;
    void read(const nlohmann::json& from, ic::Repos::Status& to, const char* field) const;
    void read(const nlohmann::json& from, std::map<std::string, ic::Repos::Status::Info>& to,
              const char* field) const;
    void read(const nlohmann::json& from, ic::Repos::Status::Info& to, const char* field) const;
    void read(const nlohmann::json& from, std::map<std::string, std::set<std::string>>& to,
              const char* field) const;

   private:
    // Reads object[key] into to when the key is there.
    template <typename T>
    void readKey(const nlohmann::json& object, const char* key, T& to) const {
        const auto value = object.find(key);
        if (value != object.end()) read(*value, to, key);
    }
    // True for an object; otherwise reports field and returns false.
    bool isObject(const nlohmann::json& from, const char* field) const;
    bool isArray(const nlohmann::json& from, const char* field) const;
    void wrongType(const char* field) const;

    std::string op_;
};

// The record for one call of op: its scripted answer, or the default.
template <typename Record>
Record answerOf(const std::string& op, const nlohmann::json* answer) {
    Record record{};
    if (answer != nullptr) AnswerReader(op).read(*answer, record, "answer");
    return record;
}

}  // namespace scripted
