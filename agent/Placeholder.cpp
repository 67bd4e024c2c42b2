// Replaced by the agent client's interfaces.
