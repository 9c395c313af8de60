// Signing and checking activation certificates.
#include "formats/activation_signature.h"

#include "common/activation_certificate.h"
#include "formats/json_fields.h"
#include "messages/translate.h"

namespace localservice {

// The certificate text is built first, with the key id of the public key, and the signature is
// then computed over exactly that text, so changing the certificate after this call would make the
// signature fail to verify.
void signActivation(Activation& activation, const common::KeyPair& keys, const std::string& machine,
                    const std::string& organization, int64_t issued) {
    activation.certificate = common::buildActivationCertificate(activation, machine, organization, issued,
                                                                common::keyId(keys.publicKey));
    activation.signature = common::signText(keys, activation.certificate);
}

Outcome<Activation> verifiedActivation(const Activation& received, const common::PublicKey& key) {
    const std::string& product = received.productId;
    const std::string& serial = received.serial;
    // An empty certificate or signature is refused before any signature check is attempted.
    if (received.certificate.empty() || received.signature.empty()) {
        return Failure{
            tr("the certificate of product {} (serial number {}) is not signed: it was exported before "
               "activation certificates were signed, and only signed certificates are imported",
               product, serial)};
    }
    if (!common::verifyText(key, received.certificate, received.signature)) {
        return Failure{
            tr("the certificate of product {} (serial number {}) is not signed by the license "
               "server of this machine",
               product, serial)};
    }
    // The certificate is parsed only after its signature has checked, so no unsigned text ever
    // reaches the parser.
    auto certificate = common::parseActivationCertificate(received.certificate);
    if (!certificate.ok()) {
        return Failure{tr("the certificate of product {} (serial number {}) cannot be read: {}", product,
                          serial, certificate.error())};
    }
    const common::ActivationCertificate& c = certificate.value();
    // The serial beside the certificate must equal the signed one, so a validly signed certificate
    // cannot be presented under another serial number.
    if (c.serial != received.serial) {
        return Failure{
            tr("the certificate of product {} (serial number {}) was signed for the serial "
               "number {}",
               product, serial, c.serial)};
    }
    if (!isDigits(c.poolId) || !isDigits(c.productId)) {
        return Failure{
            tr("the certificate of product {} (serial number {}) names a pool or product that "
               "is not a number",
               product, serial)};
    }
    // The values are the signed text's, not the archive's.
    Activation activation;
    // Assigns the certificate's terms to the ActivationTerms part of a fresh activation; the
    // remaining members start at their defaults and only source, certificate and signature are set
    // from here on.
    static_cast<common::ActivationTerms&>(activation) = c;
    activation.source = "import";
    activation.certificate = received.certificate;
    activation.signature = received.signature;
    return activation;
}

}  // namespace localservice
