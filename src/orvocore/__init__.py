"""orvocore: device-support core for beamformer boxes and up/down converters."""
