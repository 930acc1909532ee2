/* Symbol visibility of the libzo_core interface: everything else stays hidden. */
#ifndef ZO_EXPORT_H
#define ZO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define ZO_API __attribute__((visibility("default")))
#else
#define ZO_API
#endif

#endif
