// The administration subcommands on CLI11: verbs under nouns, each with
// --database, --database-file or KELMO_LICENSE_DATABASE, and --json.
#include "admin_commands.h"

#include <iostream>

#include "admin_verbs.h"
#include "database_url.h"
#include "schema.h"

namespace server {

// Writes the prefixed message to standard error and answers the given status unchanged, so callers
// can write return refuse(...).
int refuse(int status, const std::string& message) {
    std::cerr << "kelmo-license-server: " << message << "\n";
    return status;
}

std::unique_ptr<Database> openAdminDatabase(const AdminOptions& options, int& status) {
    std::string error;
    auto url = parseDatabaseUrl(options.database, error);
    // status is set to failure first and becomes kAdminDone only after the schema check passes.
    // Every nullptr return therefore leaves kAdminFailed.
    status = kAdminFailed;
    if (!url) {
        refuse(kAdminFailed, error);
        return nullptr;
    }
    try {
        auto db = openDatabase(*url);
        // On a schema mismatch, db goes out of scope here and the connection is released by its
        // unique_ptr.
        if (auto failed = checkSchema(*db)) {
            refuse(kAdminFailed, *failed);
            return nullptr;
        }
        status = kAdminDone;
        return db;
    } catch (const DbError& failure) {
        refuse(kAdminFailed, failure.what());
        return nullptr;
    }
}

namespace {

using Verb = int (*)(const AdminOptions&);

// The database options that every verb takes, as serve and init take them.
void addDatabaseOptions(CLI::App& command, const std::shared_ptr<AdminOptions>& options) {
    // --database and --database-file exclude each other, so CLI11 refuses a command that gives
    // both.
    CLI::Option* url =
        command.add_option("--database", options->database, "sqlite:///absolute/path.db or postgresql://...");
    command
        .add_option("--database-file", options->databaseFile, "A file whose first line is the database URL")
        ->excludes(url);
}

// Runs the verb on the database chosen by the options or the environment.
int runOn(AdminOptions& options, Verb verb) {
    constexpr int kRequiredOptionMissing = 106;  // CLI11's code, as serve and init give it
    const DatabaseSource source{options.database, options.databaseFile};
    // The requirement is checked here rather than with required(), since the environment variable
    // may supply the database.
    if (!databaseGiven(source)) {
        return refuse(kRequiredOptionMissing,
                      std::string("--database (or --database-file, or the environment "
                                  "variable ") +
                          kDatabaseEnvironment + ") is required");
    }
    std::string error;
    auto url = resolveDatabaseUrl(source, error);
    if (!url) return refuse(kAdminFailed, error);
    // The resolved URL replaces options.database, so verbs see the final URL whichever source it
    // came from; backup relies on this when it parses it again.
    options.database = *url;
    return verb(options);
}

CLI::App* leaf(CLI::App& noun, const std::string& name, const std::string& about,
               const std::shared_ptr<AdminOptions>& options, const AdminRun& run, Verb verb) {
    CLI::App* command = noun.add_subcommand(name, about);
    addDatabaseOptions(*command, options);
    command->add_flag("--json", options->json, "One JSON document on standard output");
    // CLI11 runs this callback for the chosen subcommand during parsing. It only stores a closure
    // in *run, and the verb runs when the caller invokes run after parsing.
    command->callback([options, run, verb] {
        *run = [options, verb] {
            try {
                return runOn(*options, verb);
            } catch (const DbError& failure) {
                return refuse(kAdminFailed, std::string("The database failed: ") + failure.what());
            }
        };
    });
    return command;
}

void addMachines(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* machines = app.add_subcommand("machines", "List, show, remove and purge registered machines");
    // Each noun needs one verb, so a noun given alone is refused by CLI11.
    machines->require_subcommand(1);
    // leaf returns the new subcommand, so further options chain onto it. The second option reaches
    // "list" again through get_subcommand.
    leaf(*machines, "list", "The registered machines", o, run, machinesList)
        ->add_option("--organization", o->organization, "Only the machines of this organization");
    machines->get_subcommand("list")->add_option("--not-seen-since", o->notSeenSince,
                                                 "Only machines not seen since DATE or for DURATION (30d)");
    leaf(*machines, "summary", "Per organization, the machines registered and those seen lately", o, run,
         machinesSummary);
    leaf(*machines, "show", "One machine and the activations it holds", o, run, machinesShow)
        ->add_option("ID", o->name, "The machine's id")
        ->required();
    CLI::App* remove =
        leaf(*machines, "remove", "Remove machines, giving their activations back", o, run, machinesRemove);
    remove->add_option("ID", o->ids, "The machines' ids")->required();
    remove->add_flag("--yes", o->yes, "Do not ask for confirmation");
    CLI::App* purge =
        leaf(*machines, "purge", "Remove every machine not seen for a while", o, run, machinesPurge);
    purge->add_option("--not-seen-since", o->notSeenSince, "DURATION (30d, 12h, 2w) or DATE")->required();
    purge->add_flag("--dry-run", o->dryRun, "Only list the machines that would be removed");
    purge->add_flag("--yes", o->yes, "Do not ask for confirmation");
}

void addUsers(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* users = app.add_subcommand("users", "Users who register machines");
    users->require_subcommand(1);
    leaf(*users, "list", "The users", o, run, usersList);
    CLI::App* add = leaf(*users, "add", "Add a user; the password comes from standard input or a prompt", o,
                         run, usersAdd);
    add->add_option("NAME", o->name, "The user's name")->required();
    add->add_option("--organization", o->organization, "The user's organization")->required();
    leaf(*users, "passwd", "Set a user's password from standard input or a prompt", o, run, usersPasswd)
        ->add_option("NAME", o->name, "The user's name")
        ->required();
    leaf(*users, "disable", "Refuse the user's registrations from now on", o, run, usersDisable)
        ->add_option("NAME", o->name, "The user's name")
        ->required();
    CLI::App* remove =
        leaf(*users, "remove", "Remove a user; its machines keep working", o, run, usersRemove);
    remove->add_option("NAME", o->name, "The user's name")->required();
    remove->add_flag("--yes", o->yes, "Do not ask for confirmation");
}

void addKeys(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* keys = app.add_subcommand("keys", "Activation keys that register machines unattended");
    keys->require_subcommand(1);
    CLI::App* add = leaf(*keys, "add", "Add a key and print its secret, once", o, run, keysAdd);
    add->add_option("--organization", o->organization, "The organization its machines join")->required();
    add->add_option("--name", o->name, "The key's name, given as the user name to register")->required();
    add->add_option("--pool", o->pools, "A pool to attach (repeatable; none: auto-attach)");
    add->add_option("--max-uses", o->maxUses, "Registrations it allows (default: any number)");
    add->add_option("--expires", o->expires, "DATE from which it is refused");
    leaf(*keys, "list", "The keys and their uses", o, run, keysList);
    leaf(*keys, "revoke", "Refuse a key from now on; its machines keep working", o, run, keysRevoke)
        ->add_option("NAME", o->name, "The key's name")
        ->required();
}

void addAdmins(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* admins = app.add_subcommand("admins", "Tokens that open the administrators' page");
    admins->require_subcommand(1);
    leaf(*admins, "add", "Add an administrator and print its token, once", o, run, adminsAdd)
        ->add_option("NAME", o->name, "The administrator's name")
        ->required();
    leaf(*admins, "list", "The administrators' tokens", o, run, adminsList);
    leaf(*admins, "revoke", "Refuse an administrator's token from now on", o, run, adminsRevoke)
        ->add_option("NAME", o->name, "The administrator's name")
        ->required();
}

void addPoolsEventsBackup(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* pools = app.add_subcommand("pools", "Pools and their products' quantities");
    pools->require_subcommand(1);
    leaf(*pools, "list", "Quantity, consumed, free and machines of every pool's products", o, run, poolsList);
    CLI::App* set =
        leaf(*pools, "set-quantity", "Set a product's quantity in a pool", o, run, poolsSetQuantity);
    set->add_option("POOL", o->pool, "The pool's id")->required();
    set->add_option("PRODUCT", o->product, "The product's id")->required();
    set->add_option("N", o->quantity, "The new quantity")->required();

    CLI::App* events = app.add_subcommand("events", "The audit trail of changes");
    events->require_subcommand(1);
    CLI::App* list = leaf(*events, "list", "Events, oldest first", o, run, eventsList);
    list->add_option("--since", o->since, "Only events at or after DATE, or within DURATION (7d)");
    // each runs once for every value given, so --organization "" still sets organizationGiven even
    // though the value is empty.
    list->add_option("--organization", o->organization,
                     "Only this organization's events (\"\" for the server's own)")
        ->each([o](const std::string&) { o->organizationGiven = true; });

    CLI::App* copy = app.add_subcommand("backup", "Copy a SQLite database while it is served");
    addDatabaseOptions(*copy, o);
    copy->add_option("--to", o->target, "The new file to copy to")->required();
    copy->add_flag("--json", o->json, "One JSON document on standard output");
    // backup is set up by hand rather than through leaf, because it takes --to. Its closure calls
    // runOn directly.
    copy->callback([o, run] { *run = [o] { return runOn(*o, backup); }; });
}

void addCatalogue(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* catalogue = app.add_subcommand("catalogue", "The catalogue of users, pools and repositories");
    catalogue->require_subcommand(1);
    CLI::App* import =
        leaf(*catalogue, "import", "Load a catalogue file, unless it is older than the one applied", o, run,
             catalogueImport);
    import->add_option("FILE", o->name, "The catalogue file")->required();
    import->add_flag("--force", o->force, "Load it even when its revision is older than the one applied");
}

void addSigningKey(CLI::App& app, const std::shared_ptr<AdminOptions>& o, const AdminRun& run) {
    CLI::App* signing = app.add_subcommand("signing-key", "The keys that sign the server's certificates");
    signing->require_subcommand(1);
    leaf(*signing, "rotate",
         "Sign with a new key from now on; the previous key's certificates stay valid "
         "for the grace period",
         o, run, signingKeyRotate)
        ->add_option("--grace", o->grace,
                     "How long certificates of the previous key stay valid for import (default: 30d)");
    leaf(*signing, "list", "The current key and the previous ones", o, run, signingKeyList);
}

}  // namespace

AdminRun addAdminCommands(CLI::App& app) {
    // One AdminOptions and one run slot are shared by every subcommand; the verb that ends up in
    // run reads whichever fields its own options filled.
    auto options = std::make_shared<AdminOptions>();
    auto run = std::make_shared<std::function<int()>>();
    addMachines(app, options, run);
    addUsers(app, options, run);
    addKeys(app, options, run);
    addPoolsEventsBackup(app, options, run);
    addAdmins(app, options, run);
    addCatalogue(app, options, run);
    addSigningKey(app, options, run);
    // The returned function stays empty until parsing selects a verb, and the caller invokes it
    // afterwards.
    return run;
}

}  // namespace server
