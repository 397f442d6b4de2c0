#pragma once
// Descriptors kept aside for a crash. A host that has used up its descriptors
// (a leak, or a low limit) would otherwise crash with none left to read the
// process's mappings and write the dump: the crash path gives these back
// when it finds no descriptor free, and its own opens then succeed.

namespace Vextra {

// How many descriptors are kept: the dump file and one /proc file open at once.
constexpr int kSpareDescriptors = 2;

// Opens the spare descriptors not yet open (at installation). False when
// none could be opened.
bool ReserveSpareDescriptors();

// When no descriptor is free, closes the spare ones so that the crash path's
// next opens find free slots. Called first on the crash path.
// crash path: open and close system calls on atomics, takes no lock, allocates nothing.
void FreeSpareDescriptorsIfExhausted();

}  // namespace Vextra
