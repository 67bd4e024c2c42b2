// Replaced by the agent client's tests.
