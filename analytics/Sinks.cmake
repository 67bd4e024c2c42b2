# Sinks: the sinks and their routing, the telemetry messages (Protocol/) and the beacon.
set(ANALYTICS_SOURCES_SINKS)
set(ANALYTICS_TESTS_SINKS)
