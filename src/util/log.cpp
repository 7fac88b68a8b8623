// Placeholder until the logging library lands; replaced by the real implementation.
