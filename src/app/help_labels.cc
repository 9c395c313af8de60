// The formatter's labels, the default group headings and the required-options
// line, translated. Command-line errors stay English: the library builds them.
#include "app/help_labels.h"

#include <memory>
#include <string>

#include "output/i18n.h"

namespace {

// The library writes the required-options line itself, in English; this
// formatter writes the one form the tool uses ("at least N") translated.
class TranslatedFormatter : public CLI::Formatter {
   public:
    std::string make_description(const CLI::App* app) const override {
        const std::size_t min = app->get_require_option_min();
        if (app->get_required() || min == 0 || app->get_require_option_max() != 0) {
            return CLI::Formatter::make_description(app);
        }
        return app->get_description() + " \n[" +
               I18n("At least {} of the following options are required", min).str() + "]\n";
    }
};

// Options and subcommands keep the group they were created in unless it is
// the library's default, whose heading is translated here.
void translateGroups(CLI::App& app, const std::string& options, const std::string& subcommands) {
    for (CLI::Option* option : app.get_options([](CLI::Option* o) { return o->get_group() == "Options"; })) {
        option->group(options);
    }
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group() == "Subcommands") sub->group(subcommands);
        translateGroups(*sub, options, subcommands);
    }
}

}  // namespace

void translateHelpScaffolding(CLI::App& root) {
    auto formatter = std::make_shared<TranslatedFormatter>();
    formatter->label("Usage", I18n("Usage"));
    formatter->label("OPTIONS", I18n("OPTIONS"));
    formatter->label("SUBCOMMAND", I18n("SUBCOMMAND"));
    formatter->label("REQUIRED", I18n("REQUIRED"));
    formatter->label("Needs", I18n("Needs"));
    formatter->label("Excludes", I18n("Excludes"));
    root.formatter(formatter);
    for (CLI::App* sub : root.get_subcommands([](const CLI::App*) { return true; }))
        sub->formatter(formatter);
    translateGroups(root, I18n("Options"), I18n("Subcommands"));
}
