// The surfaces of the desktop as the host sees them.
return { state: await roam('snapshot') };
