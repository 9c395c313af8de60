// The catalogue (the license server's model and file format, in common/) as
// the local service names it.
#pragma once

#include "common/catalogue.h"

namespace localservice {

using common::Catalogue;
using common::Holding;
using common::Pool;
using common::PoolProduct;
using common::Product;
using common::Repository;
using common::ServerInfo;
using common::User;

using common::kMaxCatalogueBytes;

using common::demoCatalogue;
using common::findHolding;
using common::findPool;
using common::findPoolProduct;
using common::findRepository;
using common::holdersComplete;
using common::isRepositoryName;
using common::isRepositoryOption;
using common::knowsProduct;
using common::parseCatalogue;
using common::productName;
using common::serializeCatalogue;

}  // namespace localservice
