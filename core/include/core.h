/* The C interface of the tunnel core (libcore.so).
 *
 * Every string in either direction is NUL-terminated UTF-8. Returned strings are never null and
 * stay owned by the core; callers copy them at once and never free them. No call reports
 * failure to its caller.
 *
 * Plenvik calls TunnelInit, TunnelVersion, TunnelProperty and TunnelClose in its own process;
 * the privileged helper loads the library at run time and drives the tunnel with the others.
 */
#ifndef PLENVIK_CORE_H
#define PLENVIK_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORE_EXPORT __attribute__((visibility("default")))
#else
#define CORE_EXPORT
#endif

/* Prepares the core. Empty strings stand for missing values. Called before the loop starts. */
CORE_EXPORT void TunnelInit(const char* application, const char* deviceName,
                            const char* deviceBrand, const char* deviceModel,
                            const char* osVersion);

/* Starts the core's event loop and returns promptly. Called once per load, after TunnelInit. */
CORE_EXPORT void TunnelAndProxyNewLoopWithoutStatus(void);

/* Sets one option. "CIDRWhitelist" and "CIDRBlacklist" come once per list item. */
CORE_EXPORT void TunnelOption(const char* key, const char* value);

/* Tunnel mode on and off; the mode counts as running once TunnelOn has returned. */
CORE_EXPORT void TunnelOn(void);
CORE_EXPORT void TunnelOff(void);

/* System-proxy mode on and off. */
CORE_EXPORT void ProxyOn(void);
CORE_EXPORT void ProxyOff(void);

/* The core's version text. */
CORE_EXPORT const char* TunnelVersion(void);

/* A property of the core by key; the empty string for an unknown key. */
CORE_EXPORT const char* TunnelProperty(const char* key);

/* Ends the core's work: stops every thread it started and removes what it set up. */
CORE_EXPORT void TunnelClose(void);

#ifdef __cplusplus
}
#endif

#endif /* PLENVIK_CORE_H */
