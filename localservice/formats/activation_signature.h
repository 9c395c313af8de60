// Signed activations: the server signs the certificate text of each
// activation it issues, and an imported one is believed only when that
// signature checks with the key of this machine's server.
#pragma once

#include <cstdint>
#include <string>

#include "common/signing.h"
#include "formats/outcome.h"
#include "formats/store.h"

namespace localservice {

// Fills the activation's certificate and signature for the machine.
void signActivation(Activation& activation, const common::KeyPair& keys, const std::string& machine,
                    const std::string& organization, int64_t issued);

// The activation as its certificate says, once the signature over the
// certificate's bytes checks with the key; the unsigned fields beside it
// count for nothing. The failure names the serial and the product.
Outcome<Activation> verifiedActivation(const Activation& received, const common::PublicKey& key);

}  // namespace localservice
