// Keeps the simulator library non-empty until its first source arrives; drop it then.
