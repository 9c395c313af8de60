// kelmo-license-server: init prepares a database, its signing key and a catalogue;
// serve answers the API until SIGTERM or SIGINT.
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "admin_commands.h"
#include "admin_terminal.h"
#include "admin_time.h"
#include "api.h"
#include "catalogue_loader.h"
#include "common/signing.h"
#include "connection_pool.h"
#include "database_url.h"
#include "http_server.h"
#include "log.h"
#include "purge_schedule.h"
#include "schema.h"
#include "secrets.h"
#include "signing_keys.h"

namespace server {
namespace {

// Writes the message to standard error under the server's name and returns 1, so a caller can end
// with `return fail(...)`. Once runServe has called openLogFile, standard error is the log file,
// so these messages land there too.
int fail(const std::string& message) {
    std::cerr << "kelmo-license-server: " << message << "\n";
    return 1;
}

// Wraps currentTime as a plain function so that it can be handed on as the clock for the purge
// schedule and the API context.
int64_t unixNow() {
    return currentTime();
}

// An older server kept its key in a file: beside a SQLite database
// (NAME.db.key) unless --key-file named one. "" when there is none to look at.
std::string keyFilePath(const DatabaseUrl& url, const std::string& option) {
    // An explicit --key-file wins for every dialect. Otherwise only SQLite has a default: a
    // location of /srv/lic.db gives /srv/lic.db.key, and other dialects get "".
    if (!option.empty()) return option;
    return url.dialect == Dialect::Sqlite ? url.location + ".key" : "";
}

// Shared by init and serve for a key file whose public key's id the database does not list.
std::string unknownKeyMessage(const std::string& path, const std::string& keyId) {
    return "The key file " + path + " holds the key " + keyId +
           ", which this database does not know; the server signs only with the database's keys "
           "(kelmo-license-server signing-key list)";
}

// init: the database's first key is the key file of an older server, so
// that the machines it registered keep verifying, or else a new key. A key
// file with another key than the database's is refused.
std::optional<std::string> prepareSigningKey(Database& db, const DatabaseUrl& url,
                                             const std::string& option) {
    const std::string path = keyFilePath(url, option);
    // access(F_OK) tests only that the file exists. A file that exists but cannot be read goes on
    // to loadKeyPair and fails with its error. A path that does not exist falls through to a fresh
    // key.
    if (!path.empty() && ::access(path.c_str(), F_OK) == 0) {
        common::KeyPair file;
        if (auto failed = common::loadKeyPair(path, file)) return failed;
        const std::string id = common::keyId(file.publicKey);
        // The database already holds this key, so running init again changes nothing.
        if (knowsKey(db, id)) return std::nullopt;
        // Any result other than Done is reported as the file's key being unknown to the database.
        if (addFirstKey(db, file, adminActor(), unixNow(), "signing_key.import") != KeyChange::Done)
            return unknownKeyMessage(path, id);
        std::cerr << "kelmo-license-server: imported the signing key " << id << " from " << path
                  << " into the database; the key files are no longer needed\n";
        return std::nullopt;
    }
    common::KeyPair fresh = common::newKeyPair();
    // A result other than Done is not an error here: only a key actually created is announced.
    if (addFirstKey(db, fresh, adminActor(), unixNow(), "") == KeyChange::Done)
        std::cerr << "kelmo-license-server: created the signing key " << common::keyId(fresh.publicKey)
                  << " in the database\n";
    return std::nullopt;
}

// serve: the database must hold the key to sign with; a --key-file still
// given must be one of the database's keys (a missing file is no key).
std::optional<std::string> checkSigningKey(Database& db, const std::string& option) {
    common::KeyPair current;
    // Without a stored key, serve refuses to start; only init creates or imports one.
    if (!loadCurrentKey(db, current))
        return std::string("The database holds no signing key; run kelmo-license-server init first");
    if (option.empty() || ::access(option.c_str(), F_OK) != 0) return std::nullopt;
    common::KeyPair file;
    if (auto failed = common::loadKeyPair(option, file)) return failed;
    // The file and the database's keys are compared by the key id derived from the public key.
    if (!knowsKey(db, common::keyId(file.publicKey)))
        return unknownKeyMessage(option, common::keyId(file.publicKey));
    return std::nullopt;
}

// Keeps the parsed URL beside the first connection: init looks for a key file next to it, and
// serve builds the pool's factory from it.
struct Opened {
    DatabaseUrl url;
    std::unique_ptr<Database> db;
};

// Both a URL that does not parse and a DbError from opening end here as nullopt, with the reason
// in error.
std::optional<Opened> open(const std::string& text, std::string& error) {
    auto url = parseDatabaseUrl(text, error);
    if (!url) return std::nullopt;
    try {
        return Opened{*url, openDatabase(*url)};
    } catch (const DbError& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

enum class Demo { IntoNewDatabase, Never };

// Each step needs the one before: the URL is resolved, the database is opened, and the schema is
// migrated before passwordHashes and serverIdentity read the tables. Only then come the catalogue
// and the signing key. The first failure returns 1.
int runInit(const DatabaseSource& source, const std::string& cataloguePath, const std::string& keyOption,
            Overwrite overwrite, Demo demoCatalogue) {
    std::string error;
    auto databaseUrl = resolveDatabaseUrl(source, error);
    if (!databaseUrl) return fail(error);
    auto opened = open(*databaseUrl, error);
    if (!opened) return fail(error);
    if (auto failed = migrate(*opened->db)) return fail(*failed);
    try {
        std::map<std::string, std::string> known = passwordHashes(*opened->db);
        // The demo catalogue fills only a database that never had one: a
        // later init must not undo what a catalogue or the administrator set.
        bool demo = cataloguePath.empty();
        // Three cases. With --catalogue given, demo is false and the file always loads. With
        // neither flag, the demo loads only while the stored server identity has no name. With
        // --no-catalogue, the path is empty but Demo::Never skips loading.
        if (!demo || (demoCatalogue == Demo::IntoNewDatabase && serverIdentity(*opened->db).name.empty())) {
            // The demo records are built from the current time and the stored password hashes. A
            // catalogue file gets the same hashes.
            LoadedCatalogue records = demo ? LoadedCatalogue(demoCatalogueRecords(unixNow(), known))
                                           : readCatalogueFile(cataloguePath, known);
            if (!records) return fail(records.error());
            // Overwrite is Forced with --force, else IfNewer.
            ImportResult imported = importCatalogue(*opened->db, records.value(), overwrite);
            if (!imported) return fail(imported.error());
            std::cerr << "kelmo-license-server: loaded the "
                      << (demo ? "demo catalogue" : "catalogue " + cataloguePath) << ": "
                      << changesText(imported.value()) << "\n";
        }
    } catch (const DbError& failure) {
        return fail(std::string("Cannot load the catalogue into the database: ") + failure.what());
    }
    try {
        if (auto failed = prepareSigningKey(*opened->db, opened->url, keyOption)) return fail(*failed);
    } catch (const DbError& failure) {
        return fail(std::string("Cannot store the signing key in the database: ") + failure.what());
    }
    // The URL is printed through redactedUrl, not as it was given.
    std::cerr << "kelmo-license-server: the database " << redactedUrl(*databaseUrl)
              << " is ready (schema version " << kSchemaVersion << ")\n";
    return 0;
}

bool parseListen(const std::string& text, std::string& host, unsigned short& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    std::string digits = text.substr(colon + 1);
    // The length and digit tests come before stoul, so it never sees a sign, a space or an
    // overflowing value and never throws. "99999" passes them and is then refused as above 65535.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// The raw serve options as the command line leaves them. The defaults here stand when an option is
// absent, and the timeouts are seconds that runServe turns into milliseconds.
struct ServeSettings {
    DatabaseSource database;
    std::string listen;
    std::string tlsCert;
    std::string tlsKey;
    std::string keyFile;
    std::string logFile;
    std::string metricsTokenFile;
    std::string purgeAfter;  // a DURATION, or empty: no purge by itself
    std::size_t workers = 4;
    std::size_t maxConnections = 1000;
    std::size_t maxConnectionsPerAddress = 64;
    double requestTimeout = 30;
    double greetingTimeout = 5;
};

// The SHA-256 of the token in the file's first line: the file, not argv,
// holds the secret.
bool readMetricsTokenHash(const std::string& path, std::string& hash, std::string& error) {
    std::ifstream in(path);
    std::string token;
    // Only the first line is read. An unreadable file, an empty first line or one longer than 4096
    // characters gives the same message.
    if (!in || !std::getline(in, token) || token.empty() || token.size() > 4096) {
        error = "--metrics-token-file " + path + " must hold the token on its first line";
        return false;
    }
    // Only the hash is kept; the token itself goes out of scope on return.
    hash = tokenHash(token);
    return true;
}

// Checks every setting before anything starts serving, in this order: log file, listen address,
// timeouts, purge duration, metrics token, database, schema and signing key. Then it builds the
// pool and context and blocks in serveHttp until the server stops.
int runServe(const ServeSettings& settings) {
    // From here on, failures to start are in the log file too.
    if (!settings.logFile.empty()) {
        if (auto failed = openLogFile(settings.logFile)) return fail(*failed);
    }
    ServeOptions options;
    options.logFile = settings.logFile;
    if (!parseListen(settings.listen, options.host, options.port))
        return fail("--listen needs HOST:PORT, such as 127.0.0.1:8443 or [::1]:0, not " + settings.listen);
    options.tlsCertificate = settings.tlsCert;
    options.tlsKey = settings.tlsKey;
    options.workers = settings.workers;
    options.maxConnections = settings.maxConnections;
    options.maxConnectionsPerAddress = settings.maxConnectionsPerAddress;
    // Seconds become whole milliseconds, truncated: 30 gives 30000, 0.1 gives 100. The options'
    // range of 0.1 to 3600 keeps every value above zero.
    options.requestTimeout = std::chrono::milliseconds(static_cast<int64_t>(settings.requestTimeout * 1000));
    options.greetingTimeout =
        std::chrono::milliseconds(static_cast<int64_t>(settings.greetingTimeout * 1000));

    std::optional<int64_t> purgeAfter;
    if (!settings.purgeAfter.empty()) {
        purgeAfter = parseDuration(settings.purgeAfter);
        // A duration that does not parse, or one of zero or less such as "0d", is refused.
        if (!purgeAfter || *purgeAfter <= 0)
            return fail("--purge-after needs a duration such as 90d, 2w or 12h, not " + settings.purgeAfter);
    }
    std::string error;
    std::string metricsTokenHash;
    if (!settings.metricsTokenFile.empty() &&
        !readMetricsTokenHash(settings.metricsTokenFile, metricsTokenHash, error))
        return fail(error);
    auto databaseUrl = resolveDatabaseUrl(settings.database, error);
    if (!databaseUrl) return fail(error);
    auto opened = open(*databaseUrl, error);
    if (!opened) return fail(error);
    // Serve only checks the schema and never migrates it. A database that needs upgrading is
    // refused with checkSchema's message, and init does the upgrade.
    if (auto failed = checkSchema(*opened->db)) return fail(*failed);
    try {
        if (auto failed = checkSigningKey(*opened->db, settings.keyFile)) return fail(*failed);
    } catch (const DbError& failure) {
        return fail(std::string("Cannot read the signing key from the database: ") + failure.what());
    }

    DatabaseUrl url = opened->url;
    // The factory captures a copy of the URL, so new connections do not depend on `opened`, whose
    // connection moves into the pool below.
    ConnectionPool pool([url] { return openDatabase(url); });
    {
        // The connection opened for the checks is the pool's first.
        ConnectionPool::Lease first(pool, std::move(opened->db));
    }
    // The first purge waits until serving has begun; later ones come a day apart.
    std::optional<PurgeSchedule> purge;
    if (purgeAfter)
        purge.emplace(pool, *purgeAfter, unixNow, std::chrono::seconds(2), std::chrono::hours(24));

    // These locals and context outlive every request: the handler and observers capture them by
    // reference, and serveHttp returns before runServe does.
    LoginThrottle throttle;
    Metrics metrics;
    SigningKeys signingKeys;
    ApiContext context{pool,    signingKeys,     throttle,
                       metrics, KELMO_VERSION,   std::chrono::steady_clock::now(),
                       unixNow, metricsTokenHash};
    Handler handler = [&context](const HttpRequest& request) { return handleRequest(context, request); };
    // Each answer is counted and logged as one line, for example "GET ROUTE 200 42.500 ms from
    // CLIENT" for 0.0425 s. An empty method is logged as "-", and the subject is appended only
    // when present.
    Observer observer = [&metrics](const std::string& method, const std::string& client,
                                   const HttpResponse& response, double seconds) {
        metrics.record(method, response.route, response.status, seconds);
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f", seconds * 1000);
        logLine((method.empty() ? std::string("-") : method) + " " + response.route + " " +
                std::to_string(response.status) + " " + duration + " ms from " + client +
                (response.subject.empty() ? "" : " " + response.subject));
    };
    // Every connection event other than Opened counts as a close, keeping the open-connections
    // gauge in step.
    ConnectionObserver connections = [&metrics](ConnectionEvent event) {
        if (event == ConnectionEvent::Opened) {
            metrics.connectionOpened();
        } else {
            metrics.connectionClosed();
        }
    };
    options.answerAtOnce = [&context](const HttpRequest& request) { return answerAtOnce(context, request); };
    // Once listening, the base address is printed on standard output, flushed by endl, and logged.
    // With port 0 this is where the port actually taken shows up.
    auto failed = serveHttp(options, handler, observer, connections, [&](const std::string& base) {
        std::cout << base << std::endl;
        logLine("serving " + base + " on the database " + redactedUrl(*databaseUrl));
    });
    if (failed) return fail(*failed);
    logLine("stopped");
    return 0;
}

}  // namespace
}  // namespace server

namespace {

// The database's URL on the command line, or (with a password) in a file or
// the environment, where no other user's ps can read it.
void addDatabaseOptions(CLI::App& command, server::DatabaseSource& source) {
    // --database and --database-file exclude each other, so giving both is a parse error. The
    // environment variable is read later, through DatabaseSource.
    CLI::Option* url = command.add_option(
        "--database", source.option,
        "sqlite:///absolute/path.db or postgresql://... (default: $KELMO_LICENSE_DATABASE)");
    CLI::Option* file =
        command.add_option("--database-file", source.file, "A file whose first line is the database URL");
    url->excludes(file);
}

// None of the three places names a database: a command-line error like a
// missing required option.
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"kelmo-license-server: the license server of kelmo-subscription fleets"};
    app.set_version_flag("-V,--version", std::string("kelmo-license-server ") + KELMO_VERSION);
    // Exactly one subcommand must be given: init, serve or an admin command.
    app.require_subcommand(1);

    server::DatabaseSource initDatabase;
    std::string catalogue;
    std::string initKey;
    CLI::App* init = app.add_subcommand("init", "Create or upgrade the database and load a catalogue");
    addDatabaseOptions(*init, initDatabase);
    bool initForce = false;
    init->add_option(
        "--catalogue", catalogue,
        "Catalogue file to load, as catalogue import does (default: the demo catalogue, into a new "
        "database only)");
    init->add_flag("--force", initForce, "Load the catalogue even when it is older than the one applied");
    bool noCatalogue = false;
    init->add_flag("--no-catalogue", noCatalogue,
                   "Load no catalogue, not even the demo one into a new database")
        ->excludes("--catalogue");
    init->add_option("--key-file", initKey,
                     "An older server's signing key file to import into a database without a key (default: "
                     "NAME.db.key beside a SQLite database)");

    server::ServeSettings serve;
    CLI::App* serveCommand = app.add_subcommand("serve", "Serve the API until SIGTERM or SIGINT");
    addDatabaseOptions(*serveCommand, serve.database);
    serveCommand->add_option("--listen", serve.listen, "HOST:PORT; port 0 takes a free port")->required();
    CLI::Option* cert = serveCommand->add_option("--tls-cert", serve.tlsCert, "TLS certificate chain (PEM)");
    CLI::Option* key = serveCommand->add_option("--tls-key", serve.tlsKey, "TLS private key (PEM)");
    // The two needs together mean TLS takes both files or neither.
    cert->needs(key);
    key->needs(cert);
    serveCommand->add_option("--key-file", serve.keyFile,
                             "Refuse to start unless this key file's key is one of the database's");
    serveCommand->add_option("--metrics-token-file", serve.metricsTokenFile,
                             "File whose first line is the bearer token that may read /metrics (default: "
                             "/metrics is closed)");
    serveCommand->add_option("--log-file", serve.logFile,
                             "Write the log to FILE, reopened on SIGHUP (default: standard error)");
    serveCommand->add_option(
        "--purge-after", serve.purgeAfter,
        "Remove the machines not seen for DURATION (90d, 2w), shortly after start and then "
        "once a day (default: never)");
    serveCommand->add_option("--workers", serve.workers, "Threads for database work")
        ->check(CLI::Range(1, 256));
    serveCommand->add_option("--max-connections", serve.maxConnections, "Connections served at once")
        ->check(CLI::Range(1, 1000000));
    serveCommand
        ->add_option("--request-timeout", serve.requestTimeout,
                     "Seconds a connection may idle, send a request or take its answer")
        ->check(CLI::Range(0.1, 3600.0));
    serveCommand
        ->add_option("--max-connections-per-address", serve.maxConnectionsPerAddress,
                     "Connections one client address may hold at once")
        ->check(CLI::Range(1, 1000000));
    serveCommand
        ->add_option("--greeting-timeout", serve.greetingTimeout,
                     "Seconds a new connection has for its TLS handshake, and again for its first request's "
                     "headers")
        ->check(CLI::Range(0.1, 3600.0));
    // Admin subcommands are registered on the same app. When *admin is set after parsing, main
    // returns what it returns, before the database check below.
    server::AdminRun admin = server::addAdminCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints help, the version or the parse error, and gives CLI11's exit code.
        return app.exit(error);
    }
    if (*admin) return (*admin)();
    // Only the subcommand that was parsed has its database source checked. A missing one is raised
    // as a RequiredError through app.exit, so it exits like any missing option.
    if (!server::databaseGiven(init->parsed() ? initDatabase : serve.database)) {
        return app.exit(
            CLI::RequiredError(std::string("--database (or --database-file, or the environment variable ") +
                               server::kDatabaseEnvironment + ")"));
    }
    if (init->parsed())
        return server::runInit(initDatabase, catalogue, initKey,
                               initForce ? server::Overwrite::Forced : server::Overwrite::IfNewer,
                               noCatalogue ? server::Demo::Never : server::Demo::IntoNewDatabase);
    return server::runServe(serve);
}
