#pragma once
// Value converters and address and port range lists of the configuration
// framework.
//
// Stand-in: only ConfigError is here so far, for the string helpers that
// throw it (Couple); the converters and range lists come with the
// configuration framework.
class ConfigError {};
