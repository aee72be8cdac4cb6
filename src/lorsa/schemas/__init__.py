"""Records shared across the package: InspectionResult, TriggerEvent and the Verdict and RuntimeState enums."""
