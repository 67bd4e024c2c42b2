// Filled in by the URL layer's work in progress.
