// The administrators' overview page: its figures, read with the same queries
// the administration commands print, and the HTML built from them, every
// value escaped. No script, no file from elsewhere: one inline style sheet
// (allowed by its hash) and SVG bars.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "activation_keys.h"
#include "admin_page_text.h"
#include "admin_store.h"
#include "database.h"

namespace server {

struct Overview {
    int64_t now = 0;
    std::string administrator;  // who is signed in
    std::vector<PoolUsage> pools;
    std::vector<MachineActivity> machines;
    std::vector<ActivationKey> keys;
    std::vector<AuditEvent> events;  // each organization's latest, newest first
};

// The figures as of `now`: pools as `pools list`, machines by last seen as
// `machines summary` prints them, keys as `keys
// list`, each organization's latest events as `events list --organization`
// has them.
Overview readOverview(Database& db, int64_t now, const std::string& administrator);

std::string overviewPage(const Overview& overview, PageLanguage language);

enum class SignInNotice { None, WrongToken, TooManyAttempts };
std::string signInPage(PageLanguage language, SignInNotice notice, int64_t waitSeconds = 0);

// The Content-Security-Policy of every page: nothing but the page's own
// style sheet, no script at all, no framing, forms only to this server.
const std::string& pageSecurityPolicy();

// Whether a pool's product is nearly exhausted (90 % or more consumed, or
// nothing to consume): its bar is red.
bool nearlyExhausted(int64_t consumed, int64_t quantity);

}  // namespace server
