"""zelto: sharing data under end-to-end encryption."""
