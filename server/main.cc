// kelmo-license-server: init prepares a database and loads a catalogue;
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

namespace server {
namespace {

int fail(const std::string& message) {
    std::cerr << "kelmo-license-server: " << message << "\n";
    return 1;
}

int64_t unixNow() {
    return currentTime();
}

struct KeyFiles {
    std::string secret;
    std::string pub;
};

// Beside a SQLite database by default (NAME.db.key, NAME.db.pub); a
// PostgreSQL server, which has no file of its own, names it.
std::optional<KeyFiles> keyFiles(const DatabaseUrl& url, const std::string& option, std::string& error) {
    std::string secret = option;
    if (secret.empty()) {
        if (url.dialect != Dialect::Sqlite) {
            error = "A PostgreSQL database needs --key-file for the server's signing key";
            return std::nullopt;
        }
        secret = url.location + ".key";
    }
    const std::string suffix = ".key";
    bool endsInKey = secret.size() > suffix.size() &&
                     secret.compare(secret.size() - suffix.size(), suffix.size(), suffix) == 0;
    return KeyFiles{secret, (endsInKey ? secret.substr(0, secret.size() - suffix.size()) : secret) + ".pub"};
}

struct Opened {
    DatabaseUrl url;
    std::unique_ptr<Database> db;
};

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

int runInit(const DatabaseSource& source, const std::string& cataloguePath, const std::string& keyOption,
            Overwrite overwrite, Demo demoCatalogue) {
    std::string error;
    auto databaseUrl = resolveDatabaseUrl(source, error);
    if (!databaseUrl) return fail(error);
    auto opened = open(*databaseUrl, error);
    if (!opened) return fail(error);
    auto keys = keyFiles(opened->url, keyOption, error);
    if (!keys) return fail(error);
    if (auto failed = migrate(*opened->db)) return fail(*failed);
    try {
        std::map<std::string, std::string> known = passwordHashes(*opened->db);
        // The demo catalogue fills only a database that never had one: a
        // later init must not undo what a catalogue or the administrator set.
        bool demo = cataloguePath.empty();
        if (!demo || (demoCatalogue == Demo::IntoNewDatabase && serverIdentity(*opened->db).name.empty())) {
            LoadedCatalogue records = demo ? LoadedCatalogue(demoCatalogueRecords(unixNow(), known))
                                           : readCatalogueFile(cataloguePath, known);
            if (!records) return fail(records.error());
            ImportResult imported = importCatalogue(*opened->db, records.value(), overwrite);
            if (!imported) return fail(imported.error());
            std::cerr << "kelmo-license-server: loaded the "
                      << (demo ? "demo catalogue" : "catalogue " + cataloguePath) << ": "
                      << changesText(imported.value()) << "\n";
        }
    } catch (const DbError& failure) {
        return fail(std::string("Cannot load the catalogue into the database: ") + failure.what());
    }
    if (::access(keys->secret.c_str(), F_OK) != 0) {
        if (auto failed = common::saveKeyPair(common::newKeyPair(), keys->secret, keys->pub))
            return fail(*failed);
        std::cerr << "kelmo-license-server: created the signing key " << keys->secret << "\n";
    } else {
        common::KeyPair existing;
        if (auto failed = common::loadKeyPair(keys->secret, existing)) return fail(*failed);
    }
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
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long value = std::stoul(digits);
    if (value > 65535) return false;
    port = static_cast<unsigned short>(value);
    return true;
}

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
    if (!in || !std::getline(in, token) || token.empty() || token.size() > 4096) {
        error = "--metrics-token-file " + path + " must hold the token on its first line";
        return false;
    }
    hash = tokenHash(token);
    return true;
}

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
    options.requestTimeout = std::chrono::milliseconds(static_cast<int64_t>(settings.requestTimeout * 1000));
    options.greetingTimeout =
        std::chrono::milliseconds(static_cast<int64_t>(settings.greetingTimeout * 1000));

    std::optional<int64_t> purgeAfter;
    if (!settings.purgeAfter.empty()) {
        purgeAfter = parseDuration(settings.purgeAfter);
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
    if (auto failed = checkSchema(*opened->db)) return fail(*failed);
    auto keys = keyFiles(opened->url, settings.keyFile, error);
    if (!keys) return fail(error);
    common::KeyPair keyPair;
    if (auto failed = common::loadKeyPair(keys->secret, keyPair))
        return fail(*failed + "; kelmo-license-server init creates it");

    DatabaseUrl url = opened->url;
    ConnectionPool pool([url] { return openDatabase(url); });
    {
        // The connection opened for the checks is the pool's first.
        ConnectionPool::Lease first(pool, std::move(opened->db));
    }
    // The first purge waits until serving has begun; later ones come a day apart.
    std::optional<PurgeSchedule> purge;
    if (purgeAfter)
        purge.emplace(pool, *purgeAfter, unixNow, std::chrono::seconds(2), std::chrono::hours(24));

    LoginThrottle throttle;
    Metrics metrics;
    ApiContext context{pool,   keyPair, throttle, metrics, KELMO_VERSION, std::chrono::steady_clock::now(),
                       unixNow, metricsTokenHash};
    Handler handler = [&context](const HttpRequest& request) { return handleRequest(context, request); };
    Observer observer = [&metrics](const std::string& method, const std::string& client,
                                   const HttpResponse& response, double seconds) {
        metrics.record(method, response.route, response.status, seconds);
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.3f", seconds * 1000);
        logLine((method.empty() ? std::string("-") : method) + " " + response.route + " " +
                std::to_string(response.status) + " " + duration + " ms from " + client +
                (response.subject.empty() ? "" : " " + response.subject));
    };
    ConnectionObserver connections = [&metrics](ConnectionEvent event) {
        if (event == ConnectionEvent::Opened) {
            metrics.connectionOpened();
        } else {
            metrics.connectionClosed();
        }
    };
    options.answerAtOnce = [&context](const HttpRequest& request) { return answerAtOnce(context, request); };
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
    init->add_option("--key-file", initKey, "The signing key (default: beside a SQLite database)");

    server::ServeSettings serve;
    CLI::App* serveCommand = app.add_subcommand("serve", "Serve the API until SIGTERM or SIGINT");
    addDatabaseOptions(*serveCommand, serve.database);
    serveCommand->add_option("--listen", serve.listen, "HOST:PORT; port 0 takes a free port")->required();
    CLI::Option* cert = serveCommand->add_option("--tls-cert", serve.tlsCert, "TLS certificate chain (PEM)");
    CLI::Option* key = serveCommand->add_option("--tls-key", serve.tlsKey, "TLS private key (PEM)");
    cert->needs(key);
    key->needs(cert);
    serveCommand->add_option("--key-file", serve.keyFile,
                             "The signing key (default: beside a SQLite database)");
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
    server::AdminRun admin = server::addAdminCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (*admin) return (*admin)();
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
