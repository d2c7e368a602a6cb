// The codegen check's own fixture: two operations and their pairs. One pair
// is the same code; the other differs in one constant only, so its two
// listings are as long as each other and the check must still tell them apart.
unsigned nextValue(unsigned value) { return value + 1U; }
unsigned previousValue(unsigned value) { return value - 1U; }

extern "C" {

unsigned layer_nextValue(unsigned value) { return nextValue(value); }
unsigned raw_nextValue(unsigned value) { return value + 2U; }

unsigned layer_previousValue(unsigned value) { return previousValue(value); }
unsigned raw_previousValue(unsigned value) { return value - 1U; }

}  // extern "C"
