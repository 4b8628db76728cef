// Filled in by the FBX reader's work.
