#pragma once

// The calling thread's capability sets, over capget/capset. Capability numbers as in
// <linux/capability.h>.
namespace netadmin {

// Clears the effective, permitted, inheritable and ambient sets: a program started with file
// capabilities or as root keeps none of them. The bounding set stays, so a helper it starts
// still gets the helper file's own capabilities (or, as root, all of them). False when a set
// could not be cleared.
bool DropAllCapabilities();
bool HasEffectiveCapability(int capability);
// Effective and permitted := only `capability`; inheritable and ambient := none.
bool KeepOnlyCapability(int capability);

}  // namespace netadmin
