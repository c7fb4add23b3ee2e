package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"strings"
)

// Seed is the optional JSON file that describes the accounts, nodes and
// settings of a stand-in service. Every key is optional.
type Seed struct {
	Users          []*User                `json:"users"`
	Nodes          []SeedNode             `json:"nodes"`
	ClientSettings *ClientSettings        `json:"client_settings"`
	SystemSettings *SystemSettings        `json:"system_settings"`
	IngressCells   []SystemIPsIngressCell `json:"ingress_cells"`
	Banner         string                 `json:"banner"`
	Lifetimes      *Lifetimes             `json:"lifetimes"`
	Portal         *PortalSettings        `json:"portal"`
}

type SeedNode struct {
	Location string   `json:"location"`
	HostKeys []string `json:"host_keys"` // key types: ed25519, ecdsa, rsa
}

// LoadSeed reads a seed file; unknown keys are an error so that a typo does
// not silently fall back to a default.
func LoadSeed(path string) (*Seed, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, fmt.Errorf("read seed: %w", err)
	}
	dec := json.NewDecoder(bytes.NewReader(data))
	dec.DisallowUnknownFields()
	var s Seed
	if err := dec.Decode(&s); err != nil {
		return nil, fmt.Errorf("seed %s: %w", path, err)
	}
	if dec.More() {
		return nil, fmt.Errorf("seed %s: trailing data after the JSON object", path)
	}
	return &s, nil
}

// userForAPIKey makes the test user that an --api-key flag signs in as.
func userForAPIKey(id int64, n int, key string) *User {
	name, slug, email := "Test User", "test-user", "test@example.com"
	if n > 1 {
		name = fmt.Sprintf("Test User %d", n)
		slug = fmt.Sprintf("test-user-%d", n)
		email = fmt.Sprintf("test%d@example.com", n)
	}
	return &User{
		UserCli: UserCli{
			ID: id, Name: name, Email: email,
			Team: &TeamShort{ID: 1000 + id, Name: name, Slug: slug, Type: "personal"},
		},
		APIKeys: []string{key}, PlanName: "Free",
	}
}

func defaultUser() *User {
	return &User{
		UserCli: UserCli{
			ID: 1, Name: "Demo User", Email: "demo@example.com",
			Team: &TeamShort{ID: 1001, Name: "Demo User", Slug: "demo-user", Type: "personal"},
		},
		PlanName: "Free",
	}
}

// buildUsers joins the seed's users and one user per --api-key flag; with
// neither there is one demo user, who can sign in through the portal.
func buildUsers(seed *Seed, apiKeys []string) []*User {
	var users []*User
	var maxID int64
	if seed != nil {
		for _, u := range seed.Users {
			users = append(users, u)
			if u.ID > maxID {
				maxID = u.ID
			}
		}
	}
	for i, key := range apiKeys {
		maxID++
		users = append(users, userForAPIKey(maxID, i+1, key))
	}
	if len(users) == 0 {
		users = append(users, defaultUser())
	}
	return users
}

func displayName(u *User) string {
	name := u.Name
	if name == "" {
		name = u.Email
	}
	if u.Team != nil && u.Team.Type != "personal" {
		name = u.Team.Name
	}
	if strings.TrimSpace(name) == "" {
		name = "Unnamed"
	}
	return name
}
