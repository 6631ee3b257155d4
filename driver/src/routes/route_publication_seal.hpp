#pragma once

// The seal of the publication path. Only the coordinator's publication code includes this: a
// proof that does not carry this object's address never admits a row.

namespace quorvan::driver {

struct PublicationSeal {};
const PublicationSeal* g2b_verified_seal();

}  // namespace quorvan::driver
