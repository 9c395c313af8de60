// Reading and writing the machine's state file and activation certificates.
#include "formats/store.h"

#include "formats/json_fields.h"
#include "messages/translate.h"

namespace localservice {
namespace {

// Requires serial, pool_id and product_id as digit fields and start and end as integers; the four
// line fields are optional. Paths in messages are built from where.
Activation readActivation(const Json& value, const std::string& where) {
    requireObject(value, where);
    Activation activation;
    activation.serial = digitsField(value, "serial", where);
    activation.poolId = digitsField(value, "pool_id", where);
    activation.productId = digitsField(value, "product_id", where);
    activation.productName = lineField(value, "product_name", where, common::Presence::Optional);
    activation.start = integerField(value, "start", where);
    activation.end = integerField(value, "end", where);
    activation.supportId = lineField(value, "support_id", where, common::Presence::Optional);
    activation.grade = lineField(value, "grade", where, common::Presence::Optional);
    activation.version = lineField(value, "version", where, common::Presence::Optional);
    // source is checked only when present, and then only "attach" and "import" pass.
    if (findMember(value, "source") != nullptr) {
        activation.source = stringField(value, "source", where);
        if (activation.source != "attach" && activation.source != "import") {
            fieldError(childPath(where, "source"), tr("expected \"attach\" or \"import\""));
        }
    }
    // certificate and signature are read only when present, so states that lack them still parse.
    if (findMember(value, "certificate") != nullptr)
        activation.certificate = stringField(value, "certificate", where);
    if (findMember(value, "signature") != nullptr)
        activation.signature = lineField(value, "signature", where, common::Presence::Optional);
    return activation;
}

Json toJson(const Activation& activation) {
    // Every base field is written even when empty, so readActivation finds the required ones when
    // the JSON is read back.
    Json json{{"serial", activation.serial},        {"pool_id", activation.poolId},
              {"product_id", activation.productId}, {"product_name", activation.productName},
              {"start", activation.start},          {"end", activation.end},
              {"support_id", activation.supportId}, {"grade", activation.grade},
              {"version", activation.version},      {"source", activation.source}};
    // Absent rather than empty, so that states written before signing read
    // back byte for byte.
    if (!activation.certificate.empty()) json["certificate"] = activation.certificate;
    if (!activation.signature.empty()) json["signature"] = activation.signature;
    return json;
}

}  // namespace

Outcome<MachineState> parseMachineState(const std::string& text) {
    try {
        Json document = parseJsonText(text);
        requireObject(document, "");
        // format is optional, but when present it must equal 1: "format": 2 fails with the
        // unsupported-format message.
        if (const Json* format = findMember(document, "format"); format != nullptr && *format != 1) {
            fieldError("format", tr("unsupported state format {}", describeValue(*format)));
        }
        MachineState state;
        // The member must exist but may be null; null leaves state.registration unset.
        const Json& registration = requireMember(document, "registration", "");
        if (!registration.is_null()) {
            requireObject(registration, "registration");
            Registration r;
            r.uuid = lineField(registration, "uuid", "registration");
            r.serverUrl = lineField(registration, "server_url", "registration");
            r.organization = lineField(registration, "organization", "registration");
            r.user = lineField(registration, "user", "registration");
            r.registered =
                integerField(registration, "registered", "registration", common::Presence::Optional);
            // A registration with an empty uuid is rejected, even though the field itself is
            // present.
            if (r.uuid.empty()) fieldError("registration.uuid", tr("empty"));
            state.registration = r;
        }
        // installed_products and activations are required arrays; serializeMachineState always
        // writes both, even when they are empty.
        const Json& installed = arrayField(document, "installed_products", "");
        for (std::size_t i = 0; i < installed.size(); ++i) {
            std::string where = itemPath("installed_products", i);
            requireObject(installed[i], where);
            state.installed.push_back(
                {digitsField(installed[i], "id", where), lineField(installed[i], "name", where)});
        }
        const Json& activations = arrayField(document, "activations", "");
        for (std::size_t i = 0; i < activations.size(); ++i) {
            Activation activation = readActivation(activations[i], itemPath("activations", i));
            // Each new activation is compared with all earlier ones, and the error names the index
            // of the second occurrence.
            for (const Activation& other : state.activations) {
                if (other.serial == activation.serial) {
                    fieldError(itemPath("activations", i), tr("serial {} twice", activation.serial));
                }
            }
            state.activations.push_back(std::move(activation));
        }
        // recognised_products is optional, so a state without it parses with no recognised
        // products.
        if (const Json* recognised = findMember(document, "recognised_products"); recognised != nullptr) {
            if (!recognised->is_array()) fieldError("recognised_products", tr("expected an array"));
            for (std::size_t i = 0; i < recognised->size(); ++i) {
                const std::string where = itemPath("recognised_products", i);
                const Json& item = requireObject((*recognised)[i], where);
                Product product;
                product.id = digitsField(item, "id", where);
                product.name = lineField(item, "name", where);
                product.recognisedBy = common::readRecognitions(requireMember(item, "recognised_by", where),
                                                                childPath(where, "recognised_by"));
                state.recognisedProducts.push_back(std::move(product));
            }
        }
        return state;
    } catch (const FieldError& error) {
        return Failure{error.message};
    } catch (const Json::exception& error) {
        return Failure{error.what()};
    }
}

std::string serializeMachineState(const MachineState& state) {
    Json document;
    // The same format number that parseMachineState accepts.
    document["format"] = 1;
    if (state.registration) {
        const Registration& r = *state.registration;
        document["registration"] = {{"uuid", r.uuid},
                                    {"server_url", r.serverUrl},
                                    {"organization", r.organization},
                                    {"user", r.user},
                                    {"registered", r.registered}};
    } else {
        // Null rather than absent, because the parser requires the registration member to exist.
        document["registration"] = nullptr;
    }
    document["installed_products"] = Json::array();
    for (const InstalledProduct& product : state.installed) {
        document["installed_products"].push_back({{"id", product.id}, {"name", product.name}});
    }
    document["activations"] = Json::array();
    for (const Activation& activation : state.activations)
        document["activations"].push_back(toJson(activation));
    // Written only when given, so that states without rules keep their bytes.
    for (const Product& product : state.recognisedProducts) {
        // operator[] creates the array only on the first push_back, so an empty list leaves the
        // member out.
        document["recognised_products"].push_back(
            {{"id", product.id},
             {"name", product.name},
             {"recognised_by", common::recognitionsJson(product.recognisedBy)}});
    }
    // Indented with two spaces and ended with a newline.
    return document.dump(2) + "\n";
}

// The OS product always comes first. Product "2001" is added only when the catalogue gives it a
// name and it is not the OS product itself, so it is never listed twice.
MachineState seedMachineState(const Catalogue& catalogue) {
    MachineState state;
    state.installed.push_back({catalogue.osProduct.id, catalogue.osProduct.name});
    std::string database = productName(catalogue, "2001");
    if (!database.empty() && catalogue.osProduct.id != "2001") state.installed.push_back({"2001", database});
    return state;
}

Outcome<Activation> parseActivationCertificate(const std::string& text) {
    try {
        Json document = parseJsonText(text);
        requireObject(document, "");
        // The kind field is required, and any other value fails.
        if (stringField(document, "kind", "") != "kelmo-subscription-activation") {
            fieldError("kind", tr("not an activation certificate of kelmo-subscription"));
        }
        Activation activation = readActivation(document, "");
        // The source is always set to "import", whatever the file held; any source value in the
        // file was still validated by readActivation.
        activation.source = "import";
        return activation;
    } catch (const FieldError& error) {
        return Failure{error.message};
    } catch (const Json::exception& error) {
        return Failure{error.what()};
    }
}

// The source is removed and kind added, so the text passes parseActivationCertificate's kind check
// when read back.
std::string serializeActivationCertificate(const Activation& activation) {
    Json document = toJson(activation);
    document.erase("source");
    document["kind"] = "kelmo-subscription-activation";
    return document.dump(2) + "\n";
}

// Linear scan comparing product ids exactly.
bool isInstalled(const MachineState& state, const std::string& productId) {
    for (const InstalledProduct& product : state.installed) {
        if (product.id == productId) return true;
    }
    return false;
}

}  // namespace localservice
