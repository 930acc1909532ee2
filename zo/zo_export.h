/* Symbol visibility of the libzo_core interface: everything else stays hidden. */
#ifndef ZO_EXPORT_H
#define ZO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZO_API __attribute__((visibility("default")))
/* A member of an exported class that stays the library's own (its private helpers,
 * its internal state): the class's visibility would otherwise reach it. */
#define ZO_LOCAL __attribute__((visibility("hidden")))
#else
#define ZO_API
#define ZO_LOCAL
#endif

#endif
