// The sites the host resolves, in the order they are tried.
#pragma once

namespace lumeway {

class ResolverRegistry;

// Registers every site's resolver into `registry`.
void register_resolvers(ResolverRegistry& registry);

}  // namespace lumeway
