return {"b": 1, "a": [true]};
