// The operating system the agent is built for, as a value, so that tests on
// one system can take the other system's branch where the two differ.
#pragma once

enum class Os {
  MacOS,
  Other,  // Linux and the other Unix systems
};

#ifdef __APPLE__
inline constexpr Os kThisOs = Os::MacOS;
#else
inline constexpr Os kThisOs = Os::Other;
#endif
