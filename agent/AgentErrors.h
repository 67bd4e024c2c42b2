#pragma once
#include <algorithm>
#include <array>
#include <cstdint>

// The codes of the "AGT" error catalog. The agent reports all but the few named here, which
// the client gives itself.
namespace AgentErrors {

enum ErrorCode : int32_t {
    kNoAgentExecutable = 1,  // nothing at the path where the agent was looked for
    kAgentNotAnswering = 2,  // an agent executable is there, but it neither answered nor started
    kRequestRefused = 2300,  // HTTP 400 or 405 that the request could not recover from
    kRequestFailed = 2400,   // what a simple request that did not complete reports
};

// Every code of the catalog, ascending.
inline constexpr std::array<int32_t, 97> kCatalogCodes = {
    1,    2,    700,  701,  702,  703,  704,  705,  800,  801,  802,  803,  804,  805,
    806,  807,  808,  809,  810,  2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116,
    2117, 2118, 2120, 2121, 2122, 2123, 2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160,
    2161, 2200, 2201, 2202, 2203, 2204, 2205, 2206, 2207, 2210, 2211, 2212, 2213, 2214,
    2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312, 2400, 2410, 2420, 2421, 2422,
    2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441, 2500, 2501, 2510,
    2511, 2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000, 3001, 3002, 3003,
};

inline constexpr bool IsCatalogCode(int32_t code) {
    return std::binary_search(kCatalogCodes.begin(), kCatalogCodes.end(), code);
}

// Whether an "error" member of a reply makes the reply an agent error rather than a result.
// Codes outside these ranges (0, progress impediments 800-810, 3004 and up) are part of a
// result.
inline constexpr bool IsAgentErrorReply(int32_t code) {
    return (code >= 1 && code <= 2) || (code >= 2100 && code <= 3003);
}

}  // namespace AgentErrors
